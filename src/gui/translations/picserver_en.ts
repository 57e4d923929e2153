<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="zh_CN">
<context>
    <name>picserver</name>
    <message>
        <location filename="../desktop_app.cpp" line="+68"/>
        <location line="+108"/>
        <source>岚澈图片服务器</source>
        <translation>Lanche Picture Server</translation>
    </message>
    <message>
        <location line="-90"/>
        <source>图片目录所在的数据库,写作 服务器:数据库(例如 127.0.0.1:RADEVEZEVOLocal)。</source>
        <translation>The database that holds the picture catalogue, written server:database (for example 127.0.0.1:RADEVEZEVOLocal).</translation>
    </message>
    <message>
        <location line="+4"/>
        <source>驱动 sqlite(System.ini 的 [DataBase] Driver):数据库是主目录中的文件 数据库名.db,服务器部分不用。</source>
        <translation>Driver sqlite ([DataBase] Driver in System.ini): the database is the file database.db in the home; the server part is not used.</translation>
    </message>
    <message>
        <location line="+4"/>
        <source>驱动 %1(System.ini 的 [DataBase] Driver):服务器是数据库服务器的地址,数据库是其中的数据库名;端口、用户和密码文件也在 [DataBase] 中。</source>
        <translation>Driver %1 ([DataBase] Driver in System.ini): the server is the database server&apos;s address and the database is the name of the database on it; port, user and password file are in [DataBase] too.</translation>
    </message>
    <message>
        <location line="+68"/>
        <source>跳过单实例检查(只能作为第一个参数)</source>
        <translation>skip the single-instance check (only as the first argument)</translation>
    </message>
    <message>
        <location line="+2"/>
        <source>System.ini、Server.ini、picserverd.ini 和 log/ 所在的目录</source>
        <translation>directory of System.ini, Server.ini, picserverd.ini and log/</translation>
    </message>
    <message>
        <location line="+2"/>
        <source>图片上传服务的初始端口</source>
        <translation>initial upload service port</translation>
    </message>
    <message>
        <location line="+2"/>
        <source>图片浏览服务的初始端口</source>
        <translation>initial browsing service port</translation>
    </message>
    <message>
        <location line="+2"/>
        <source>界面语言:zh、en 或 auto(跟随系统)</source>
        <translation>window language: zh, en or auto (the system&apos;s)</translation>
    </message>
    <message>
        <location line="+3"/>
        <source>把窗口和各个标签页保存为 DIR 中的 PNG 文件后退出</source>
        <translation>render the window and its tabs to PNG files in DIR and exit</translation>
    </message>
    <message>
        <location filename="../monitor_text.cpp" line="+15"/>
        <source>投递:{}, 回应:{}, 剩余:{} 速度(每秒处理个数):{}</source>
        <translation>posted: {}, completed: {}, pending: {}, rate (per second): {}</translation>
    </message>
    <message>
        <location line="+1"/>
        <source>工作设置(内存):{:.2f} kB</source>
        <translation>working set (memory): {:.2f} kB</translation>
    </message>
    <message>
        <location line="+1"/>
        <source>开启</source>
        <translation>running</translation>
    </message>
    <message>
        <location line="+1"/>
        <source>关闭</source>
        <translation>stopped</translation>
    </message>
    <message>
        <location line="+1"/>
        <source>创建:{}, 借出:{}, 还回:{}</source>
        <translation>created: {}, lent: {}, returned: {}</translation>
    </message>
    <message>
        <location line="+1"/>
        <source>压入/弹出/完成/终止:{}, {}, {}, {}</source>
        <translation>queued/posted/completed/aborted: {}, {}, {}, {}</translation>
    </message>
    <message>
        <location line="+1"/>
        <source>创建:{}, 投递:{}, 回应:{}</source>
        <translation>created: {}, posted: {}, completed: {}</translation>
    </message>
    <message>
        <location line="+1"/>
        <source>创建:{}, 销毁:{}</source>
        <translation>created: {}, destroyed: {}</translation>
    </message>
    <message>
        <location line="+1"/>
        <source>{} 个单子, {} 张图片</source>
        <translation>{} bills, {} pictures</translation>
    </message>
    <message>
        <location line="+1"/>
        <source>{} 个单子留待下次处理</source>
        <translation>{} bills left for the next pass</translation>
    </message>
    <message>
        <location line="+1"/>
        <source>图片浏览服务未启动</source>
        <translation>the browsing service is stopped</translation>
    </message>
    <message>
        <location filename="../translation.cpp" line="+14"/>
        <source>岚澈软件提示</source>
        <translation>Lanche Software</translation>
    </message>
    <message>
        <location line="+1"/>
        <source>已存在一个运行中的 图片服务器 实例,需要重启该实例吗?<byte value="xd"/>
<byte value="xd"/>
是:重启  否:关闭当前</source>
        <translation>A copy of the picture server is already running. Restart it?

Yes: restart it  No: close this one</translation>
    </message>
    <message>
        <location line="+1"/>
        <source>请输入或修改数据库连接信息</source>
        <translation>Enter or change the database connection</translation>
    </message>
    <message>
        <location line="+1"/>
        <source>数据连接:</source>
        <translation>Data connection:</translation>
    </message>
    <message>
        <location line="+1"/>
        <source>没有监控对象</source>
        <translation>nothing to monitor</translation>
    </message>
</context>
<context>
    <name>picserver::TFMMonitor</name>
    <message>
        <location filename="../monitor_panel.cpp" line="+132"/>
        <source>启动时间:</source>
        <translation>Started: </translation>
    </message>
    <message>
        <location line="+27"/>
        <source>服务状态</source>
        <translation>Service state</translation>
    </message>
    <message>
        <location line="+1"/>
        <source>接收信息</source>
        <translation>Receiving</translation>
    </message>
    <message>
        <location line="+1"/>
        <source>发送信息</source>
        <translation>Sending</translation>
    </message>
    <message>
        <location line="+1"/>
        <source>发送队列</source>
        <translation>Send queue</translation>
    </message>
    <message>
        <location line="+1"/>
        <source>发送请求对象</source>
        <translation>Send requests</translation>
    </message>
    <message>
        <location line="+1"/>
        <source>套接字句柄</source>
        <translation>Socket handles</translation>
    </message>
    <message>
        <location line="+1"/>
        <source>AcceptEx信息</source>
        <translation>Accepts</translation>
    </message>
    <message>
        <location line="+1"/>
        <source>连接信息</source>
        <translation>Connections</translation>
    </message>
    <message>
        <location line="+1"/>
        <source>在线信息</source>
        <translation>Online</translation>
    </message>
    <message>
        <location line="+1"/>
        <source>工作线程</source>
        <translation>Worker threads</translation>
    </message>
    <message>
        <location line="+1"/>
        <source>运行信息</source>
        <translation>Running for</translation>
    </message>
    <message>
        <location line="+1"/>
        <source>已归档</source>
        <translation>Filed</translation>
    </message>
    <message>
        <location line="+1"/>
        <source>归档错误</source>
        <translation>Filing errors</translation>
    </message>
    <message>
        <location line="+1"/>
        <source>网页地址</source>
        <translation>Web page</translation>
    </message>
</context>
<context>
    <name>picserver::TfrmMain</name>
    <message>
        <location filename="../main_window.cpp" line="+100"/>
        <location line="+159"/>
        <source>岚澈图片服务器</source>
        <translation>Lanche Picture Server</translation>
    </message>
    <message>
        <location line="-152"/>
        <location line="+4"/>
        <source>启动服务</source>
        <translation>Start</translation>
    </message>
    <message>
        <location line="-2"/>
        <location line="+4"/>
        <source>停止服务</source>
        <translation>Stop</translation>
    </message>
    <message>
        <location line="+14"/>
        <source>设置</source>
        <translation>Settings</translation>
    </message>
    <message>
        <location line="+12"/>
        <location line="+8"/>
        <source>存储目录</source>
        <translation>Storage directory</translation>
    </message>
    <message>
        <location line="-4"/>
        <source>选择目录</source>
        <translation>Choose...</translation>
    </message>
    <message>
        <location line="+10"/>
        <source>清空实时日志</source>
        <translation>Clear the live log</translation>
    </message>
    <message>
        <location line="+1"/>
        <source>于以下时间前后重启</source>
        <translation>Restart daily around</translation>
    </message>
    <message>
        <location line="+6"/>
        <source>启动时清理</source>
        <translation>Clean at start</translation>
    </message>
    <message>
        <location line="+6"/>
        <source>天前的数据</source>
        <translation>days old and older</translation>
    </message>
    <message>
        <location line="+2"/>
        <source>立即清理</source>
        <translation>Clean now</translation>
    </message>
    <message>
        <location line="+9"/>
        <source>其他设置</source>
        <translation>Other settings</translation>
    </message>
    <message>
        <location line="+6"/>
        <source>图片上传服务</source>
        <translation>Picture upload service</translation>
    </message>
    <message>
        <location line="+5"/>
        <source>图片浏览服务</source>
        <translation>Picture browsing service</translation>
    </message>
    <message>
        <location line="+12"/>
        <source>端口设置</source>
        <translation>Ports</translation>
    </message>
    <message>
        <location line="+4"/>
        <source>隐藏</source>
        <translation>Hide</translation>
    </message>
    <message>
        <location line="+1"/>
        <location line="+46"/>
        <source>退出</source>
        <translation>Exit</translation>
    </message>
    <message>
        <location line="-34"/>
        <source>监控面板</source>
        <translation>Monitor</translation>
    </message>
    <message>
        <location line="+7"/>
        <source>实时日志</source>
        <translation>Live log</translation>
    </message>
    <message>
        <location line="+21"/>
        <source>显示/隐藏</source>
        <translation>Show/Hide</translation>
    </message>
    <message>
        <location line="+2"/>
        <source>开机启动</source>
        <translation>Start at logon</translation>
    </message>
    <message>
        <location line="+84"/>
        <source>选择图片存储目录</source>
        <translation>Choose the picture storage directory</translation>
    </message>
    <message>
        <location line="+20"/>
        <source>是否确认立即清理过期文件</source>
        <translation>Remove the expired pictures now?</translation>
    </message>
    <message>
        <location line="+59"/>
        <source>您确认要退出吗?</source>
        <translation>Do you really want to exit?</translation>
    </message>
</context>
</TS>
