#include "upload/upload_server.h"

namespace picserver {

struct TCoderTcpServer::Impl {
  TIocpDataMonitor Monitor;
  bool Active = false;
  int Port = 0;
  std::filesystem::path LogDir;
};

TCoderTcpServer::TCoderTcpServer() : FImpl(std::make_unique<Impl>()) {}
TCoderTcpServer::~TCoderTcpServer() { SafeStop(); }
void TCoderTcpServer::Start(int port) { FImpl->Port = port; FImpl->Active = true; FImpl->Monitor.Clear(); }
void TCoderTcpServer::SafeStop() { FImpl->Active = false; }
bool TCoderTcpServer::Active() const { return FImpl->Active; }
int TCoderTcpServer::Port() const { return FImpl->Port; }
int TCoderTcpServer::LogicWorkerCount() const { return 0; }
int TCoderTcpServer::ClientCount() const { return 0; }
std::string TCoderTcpServer::WorkerStateReport() const { return {}; }
TIocpDataMonitor& TCoderTcpServer::DataMonitor() { return FImpl->Monitor; }
const TIocpDataMonitor& TCoderTcpServer::DataMonitor() const { return FImpl->Monitor; }
void TCoderTcpServer::SetInternalLogDirectory(std::filesystem::path dir) { FImpl->LogDir = std::move(dir); }

}  // namespace picserver
