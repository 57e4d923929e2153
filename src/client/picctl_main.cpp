// picctl: the command-line client of picserverd. Uploads pictures into the layout that
// the scanner files, and reads, copies and removes stored files, over the upload port;
// lists bills and fetches pictures over the browsing port.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client/browse_client.h"
#include "client/names.h"
#include "client/picctl_upload.h"
#include "client/upload_client.h"
#include "common/paths.h"
#include "common/text.h"

namespace {

using namespace picserver;
using namespace picserver::client;
namespace fs = std::filesystem;

// The exit status of a command that was understood but did not succeed, which includes a shop,
// user, bill or digest turned down before any connection. kUsage is for command lines that do not
// parse.
constexpr int kFailed = 1;
constexpr int kUsage = 2;

// Bound by reference to the options in main, so the values count only after the parse. Host and
// Timeout serve both ports, while the TLS fields go to the upload port alone.
struct TGlobal {
  bool Quiet = false;
  std::string Host = "127.0.0.1";
  std::uint16_t Port = kDefaultUploadPort;
  std::uint16_t HttpPort = kDefaultBrowsePort;
  double Timeout = 60;
  bool Tls = false;
  std::string Ca, Cert, Key, ServerName;
};

// The wire's catalog form: backslashes, no trailing separator.
std::string WireCatalog(std::string catalog) {
  // Slashes are turned first, so the trimming has one separator to look for:
  // "uploaded/S01-U07/A-K123/" becomes "uploaded\S01-U07\A-K123". A text of separators alone ends
  // up empty, like a catalog that was not given.
  for (auto& c : catalog)
    if (c == '/') c = '\\';
  while (!catalog.empty() && catalog.back() == '\\') catalog.pop_back();
  return catalog;
}

TConnectOptions ConnectOptions(const TGlobal& g) {
  TConnectOptions o;
  o.Host = g.Host;
  o.Port = g.Port;
  // Fractions of a second count down to the millisecond: --timeout 1.5 gives 1500. The same limit
  // then serves for connecting.
  o.IoTimeout = std::chrono::milliseconds(static_cast<long long>(g.Timeout * 1000));
  o.ConnectTimeout = o.IoTimeout;
  // Naming an authority or a client certificate is enough to turn TLS on; --key or --server-name
  // alone is not.
  o.Tls = g.Tls || !g.Ca.empty() || !g.Cert.empty();
  o.CaFile = PathFromUtf8(g.Ca);
  o.CertFile = PathFromUtf8(g.Cert);
  o.KeyFile = PathFromUtf8(g.Key);
  o.ServerName = g.ServerName;
  return o;
}

// The browsing port gets the same host and timeout but its own port number, and no TLS settings:
// --tls changes nothing for ls and fetch.
TBrowseOptions BrowseOptions(const TGlobal& g) {
  TBrowseOptions o;
  o.Host = g.Host;
  o.Port = g.HttpPort;
  o.Timeout = std::chrono::milliseconds(static_cast<long long>(g.Timeout * 1000));
  return o;
}

// Characters, not bytes, so that a table with non-ASCII texts stays aligned.
std::size_t Width(std::string_view text) {
  std::size_t n = 0;
  // In UTF-8 the bytes after a character's first have 10 as their top bits and are not counted, so
  // "é", two bytes long, counts as one. What is counted is code points: a combining mark adds one
  // of its own.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// Messages carry the server's texts and names, which must not drive the terminal.
int Fail(const std::string& message) {
  // The message is an argument and never the format, so a percent sign in a file name or a
  // server's text is printed as it stands. Returning the status lets a caller end with "return
  // Fail(...)".
  std::fprintf(stderr, "picctl: %s\n", EscapeControls(message).c_str());
  return kFailed;
}

// One object serves both upload and upload-tree, whose options write to the same fields. That
// works because a command line holds exactly one of the two.
struct TTransferFlags {
  bool NoVerify = false;
  bool Force = false;
  bool Stamp = false;
  bool Replace = false;
  int Connections = 4;
  std::size_t BlockSize = kDefaultBlockSize;
  std::uint64_t RateLimit = 0;
};

// The options keep references to f, which must therefore live until the parse is done. The
// defaults shown in the help are read from f here, so a default is changed in TTransferFlags and
// nowhere else.
void AddTransferFlags(CLI::App* command, TTransferFlags& f) {
  command->add_flag("--stamp", f.Stamp, "name each file by its modification time as an OLE-date stamp (STAMP.jpg)");
  command->add_flag("--no-verify", f.NoVerify,
                    "do not compare the stored file's SHA-1 with the local one after upload");
  command->add_flag("--force", f.Force, "upload also files the server already holds with the same SHA-1");
  command->add_flag("--replace", f.Replace, "replace a stored file of the same name that holds other content");
  command->add_option("-j,--jobs", f.Connections, "parallel connections")
      ->check(CLI::Range(1, 256))
      ->capture_default_str();
  command->add_option("--block-size", f.BlockSize, "bytes per upload block")
      ->check(CLI::Range(std::size_t{1}, kMaxBlockSize))
      ->capture_default_str();
  command->add_option("--limit-rate", f.RateLimit, "bytes per second over all connections (0: no limit)");
}

// RunUploads calls plan with its own sink and may send the first files while the plan still looks
// for more; with a rate limit it waits for the whole plan. When the first connection fails and
// there was something to send, it throws instead of returning a summary, and main reports that.
int Upload(const TGlobal& g, const TTransferFlags& f, const std::function<void(TPlanSink&)>& plan) {
  TUploadSettings settings;
  settings.Connect = ConnectOptions(g);
  settings.Upload.BlockSize = f.BlockSize;
  settings.Upload.Verify = !f.NoVerify;
  settings.Connections = f.Connections;
  settings.Force = f.Force;
  settings.Replace = f.Replace;
  settings.Quiet = g.Quiet;
  // Lets the run ask, after an upload, whether another bill already lists the same content. A
  // browsing port that does not answer does not fail the upload.
  settings.Browse = BrowseOptions(g);
  settings.RateLimit = f.RateLimit;
  return RunUploads(plan, settings).Ok() ? 0 : kFailed;
}

}  // namespace

// Declares the options, parses once, then runs the branch of the one command that was given.
// Variables such as name, catalog, hash, output and json are bound to several commands at once,
// which is sound only while a single command can be parsed.
int main(int argc, char** argv) {
  CLI::App app{"picctl: upload pictures to picserverd and work with the stored ones", "picctl"};
  app.require_subcommand(1);
  // Must come before the commands are added, since CLI11 passes the setting on when a command is
  // created. With it "picctl ping --port 9000" finds the global option, while an option that the
  // command has itself is taken there first.
  app.fallthrough();
  TGlobal g;
  app.add_option("--host", g.Host, "server host")->capture_default_str();
  app.add_option("--port", g.Port, "upload port")->capture_default_str();
  app.add_option("--http-port", g.HttpPort, "browsing port (ls, fetch)")->capture_default_str();
  app.add_option("--timeout", g.Timeout,
                 "seconds a connection, a send or a reply may go without moving 1 KiB before picctl gives up")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  app.add_flag("--tls", g.Tls, "speak TLS to the upload port's TLS listener (--port: its UploadTlsPort)");
  app.add_option("--ca", g.Ca,
                 "PEM file of the authorities trusted to sign the server's certificate (implies --tls; "
                 "default: the system's)")
      ->check(CLI::ExistingFile);
  app.add_option("--cert", g.Cert,
                 "PEM file of this client's certificate, for a server that asks for one (implies --tls)")
      ->check(CLI::ExistingFile);
  // Before the command: "ls --key" is the bill's key.
  app.add_option("--key", g.Key, "PEM file of the client certificate's private key (default: in --cert)")
      ->check(CLI::ExistingFile);
  app.add_option("--server-name", g.ServerName, "the name the server's certificate must carry (default: --host)");
  // Global, and with fallthrough also taken after the command, like the options above.
  app.add_flag("-q,--quiet", g.Quiet, "no progress and no summary; failures are still shown");

  TTransferFlags transfer;
  std::string shop, user, bill, name;
  std::vector<std::string> files;
  auto* upload = app.add_subcommand("upload", "upload files into one bill (catalog SHOP-USER\\ACTION-KEY)");
  upload->add_option("--shop", shop, "shop ID")->required();
  upload->add_option("--user", user, "user ID")->required();
  upload->add_option("--bill", bill, "the bill as ACTION-KEY")->required();
  upload->add_option("--name", name, "the name on the server (STAMP.jpg), for a single file");
  // A missing file or a directory ends the parse with kUsage, before any file is planned or sent.
  upload->add_option("FILE", files, "pictures to upload")->required()->check(CLI::ExistingFile);
  AddTransferFlags(upload, transfer);

  std::string tree;
  auto* uploadTree = app.add_subcommand("upload-tree",
                                        "upload a directory shaped like the storage tree: "
                                        "DIR/SHOP-USER/ACTION-KEY/STAMP.jpg");
  uploadTree->add_option("DIR", tree, "the tree")->required()->check(CLI::ExistingDirectory);
  AddTransferFlags(uploadTree, transfer);

  std::string catalog, output, hash, newName;
  bool checksum = false;
  auto* get = app.add_subcommand("get", "download a stored file over the upload port");
  get->add_option("NAME", name, "file name on the server")->required();
  get->add_option("--catalog", catalog,
                  "its directory, such as S01-U07\\A-K123 (or uploaded\\S01-U07\\A-K123 once filed)");
  get->add_option("-o,--output", output, "local file (default: NAME in the current directory)");

  auto* info = app.add_subcommand("info", "size, and with --checksum byte sum and SHA-1, of a stored file");
  info->add_option("NAME", name, "file name on the server")->required();
  info->add_option("--catalog", catalog, "its directory");
  info->add_flag("--checksum", checksum, "also the byte sum and SHA-1 (the server reads the whole file)");

  auto* rm = app.add_subcommand("rm", "delete a stored file and the catalogue rows of its SHA-1");
  rm->add_option("NAME", name, "file name on the server")->required();
  rm->add_option("--catalog", catalog, "its directory");
  rm->add_option("--hash", hash, "SHA-1 whose catalogue rows are deleted")->required();

  auto* cp = app.add_subcommand("cp", "copy a stored file to another name in the same catalog");
  cp->add_option("NAME", name, "source name")->required();
  cp->add_option("NEWNAME", newName, "target name (replaced when it exists)")->required();
  cp->add_option("--catalog", catalog, "directory of both");

  auto* ping = app.add_subcommand("ping", "check that the upload port answers");

  std::string key;
  // Optional, so that an action left out, which lists every action of the key, differs from one
  // given as an empty text.
  std::optional<std::string> action;
  bool json = false;
  auto* ls = app.add_subcommand("ls", "list a bill's catalogue rows over the browsing port");
  ls->add_option("--key", key, "the bill's key")->required();
  ls->add_option("--action", action, "the bill's action (default: every action of the key)");
  ls->add_flag("--json", json, "print the server's JSON as it came");

  auto* trash = app.add_subcommand("trash", "the server's trash of deleted and replaced pictures");
  // "trash" alone is a parse error, so the branches below need to ask only for its two
  // subcommands.
  trash->require_subcommand(1);
  auto* trashLs = trash->add_subcommand("ls", "list the trash, oldest first");
  trashLs->add_flag("--json", json, "print JSON lines");
  std::string trashId;
  auto* trashRestore = trash->add_subcommand("restore", "put a trashed picture back, with its catalogue rows");
  trashRestore->add_option("id", trashId, "the entry's id, as trash ls prints it")->required();
  auto* fetch = app.add_subcommand("fetch", "download a catalogued picture by its SHA-1 over the browsing port");
  fetch->add_option("--hash", hash, "the picture's SHA-1")->required();
  fetch->add_option("-o,--output", output, "local file")->required();

  // CLI11 reports a request for help as an exception derived from ParseError. The two help
  // handlers must therefore stand first, or --help would print an error and end with kUsage.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // help() shows the usage of the subcommand that the parse stopped in.
    std::fprintf(stderr, "picctl: %s\n\n%s", e.what(), app.help().c_str());
    return kUsage;
  }

  try {
    if (upload->parsed()) {
      // Each part is checked before they are joined, because a "-" in the shop would move the
      // split: shop "S-1" with user "U07" makes "S-1-U07", which reads as shop "S" and user
      // "1-U07". The first problem in the order shop, user, bill is the one shown.
      for (const auto& problem : {ShopProblem(shop), UserProblem(user), BillProblem(bill)})
        if (problem) return Fail(*problem);
      if (!name.empty() && files.size() != 1) return Fail("--name names a single FILE");
      // PlanFiles prefers the stamp to a given name, so without this check --name would be dropped
      // in silence.
      if (!name.empty() && transfer.Stamp) return Fail("--name and --stamp exclude each other");
      std::vector<fs::path> paths;
      for (const auto& f : files) paths.push_back(PathFromUtf8(f));
      // Capturing by reference is sound because the plan runs inside this call. Shop S01, user U07
      // and bill A-K123 give the catalog "S01-U07\A-K123"; the file names are checked later, one
      // by one, in the plan.
      return Upload(g, transfer, [&](TPlanSink& sink) {
        PlanFiles(paths, Catalog(shop + "-" + user, bill), name, transfer.Stamp, sink);
      });
    }
    if (uploadTree->parsed())
      return Upload(g, transfer, [&](TPlanSink& sink) { PlanTree(PathFromUtf8(tree), transfer.Stamp, sink); });
    if (ping->parsed()) {
      TUploadClient client(ConnectOptions(g));
      // Started after the client is constructed, so the printed time is that of the Ping call
      // alone. The steady clock keeps a change of the system time out of it.
      const auto started = std::chrono::steady_clock::now();
      client.Ping();
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
      std::printf("%s answered in %.2f ms\n", HostPort(g.Host, g.Port).c_str(), ms);
      return 0;
    }
    if (get->parsed()) {
      TUploadClient client(ConnectOptions(g));
      // Without --output only the last part of NAME is used, so a name with directories in it
      // still lands in the current directory.
      const fs::path target = output.empty() ? PathFromUtf8(name).filename() : PathFromUtf8(output);
      const auto size = client.Download(WireCatalog(catalog), name, target);
      std::printf("%s (%llu bytes)\n", Utf8FromPath(target).c_str(), static_cast<unsigned long long>(size));
      return 0;
    }
    if (info->parsed()) {
      TUploadClient client(ConnectOptions(g));
      const TFileInfo stored = client.Info(WireCatalog(catalog), name, checksum);
      // Built for display only; without a catalog the bare name is shown, with no leading
      // backslash.
      const std::string where = catalog.empty() ? name : WireCatalog(catalog) + "\\" + name;
      if (!stored.Exists) return Fail(where + " is not on the server");
      std::printf("name:     %s\nsize:     %llu\n", where.c_str(), static_cast<unsigned long long>(stored.Size));
      // Depends on the reply and not on the flag: an answer without a byte sum prints just name
      // and size.
      if (stored.ByteSum)
        std::printf("checksum: %u\nsha1:     %s\n", *stored.ByteSum, EscapeControls(stored.Sha1).c_str());
      return 0;
    }
    if (rm->parsed()) {
      // The server deletes the file by its name and the rows by the digest, whether or
      // not they belong together: a wrong digest would delete the file and keep its rows,
      // which then point at nothing. So the digest is compared with the file's first.
      const std::string digest = UpperAscii(Trim(hash));
      // Both tests are needed: the length alone would let 40 other characters pass, the character
      // set alone a shortened digest. Lower-case digits are fine, as they were raised above to
      // suit the exact comparison below.
      if (digest.size() != 40 || digest.find_first_not_of("0123456789ABCDEF") != std::string::npos)
        return Fail("--hash takes the 40 hexadecimal digits of a SHA-1 (picctl info NAME --checksum shows it)");
      TUploadClient client(ConnectOptions(g));
      const std::string where = catalog.empty() ? name : WireCatalog(catalog) + "\\" + name;
      // Asked with the checksum even though the server then reads the whole file, since the
      // comparison needs the stored SHA-1.
      const TFileInfo stored = client.Info(WireCatalog(catalog), name, true);
      // A file that is not there has nothing to compare and goes on to the delete, so rows left
      // without their file can still be removed.
      if (stored.Exists && stored.Sha1 != digest)
        return Fail(fmt::format("{} has the SHA-1 {}, not {}: nothing deleted", where, stored.Sha1, digest));
      client.Delete(WireCatalog(catalog), name, digest);
      // stored is the state from before the delete, which is how the message can tell a deleted
      // file from one that was already gone.
      if (!g.Quiet)
        std::fprintf(stderr,
                     stored.Exists ? "deleted %s and the catalogue rows of %s\n"
                                   : "%s was not on the server; deleted the catalogue rows of %s\n",
                     where.c_str(), digest.c_str());
      return 0;
    }
    if (trashLs->parsed()) {
      TUploadClient client(ConnectOptions(g));
      const auto items = client.TrashList();
      if (json) {
        // One compact object per line, so the output can be read line by line. Bytes that are not
        // valid UTF-8 are replaced; the library's default would throw in the middle of the list.
        // An empty trash prints nothing and still succeeds.
        for (const auto& item : items)
          std::printf("%s\n", nlohmann::json{{"id", item.Id},
                                             {"original", item.Original},
                                             {"reason", item.Reason},
                                             {"time", item.Time},
                                             {"file", item.HasFile},
                                             {"rows", item.Rows},
                                             {"hash", item.Hash}}
                                  .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                                  .c_str());
        return 0;
      }
      // The id gets a line to itself and is printed whole, because trash restore takes it in that
      // form.
      for (const auto& item : items)
        std::printf("%s  %-7s  %s  rows %lld%s\n  id: %s\n", item.Time.c_str(), item.Reason.c_str(),
                    item.Original.c_str(), static_cast<long long>(item.Rows), item.HasFile ? "" : "  (no file)",
                    item.Id.c_str());
      return 0;
    }
    if (trashRestore->parsed()) {
      TUploadClient client(ConnectOptions(g));
      std::printf("%s\n", client.TrashRestore(trashId).c_str());
      return 0;
    }
    if (cp->parsed()) {
      TUploadClient client(ConnectOptions(g));
      // Success prints nothing. One catalog is passed for both names, so a copy stays in its
      // directory.
      client.Copy(WireCatalog(catalog), name, newName);
      return 0;
    }
    if (ls->parsed()) {
      const TBillRows bill = ListBill(BrowseOptions(g), key, action);
      // Tested before --json is looked at: a bill without pictures is a failure in either form,
      // with nothing on standard output.
      if (bill.Rows.empty())
        return Fail(action ? fmt::format("no pictures with key {} and action {}", key, *action)
                           : fmt::format("no pictures with key {}", key));
      if (json) {
        std::printf("%s\n", bill.Json.c_str());
        return 0;
      }
      const std::vector<std::string> headings{"DATETIME", "SHOP", "USER", "ACTION", "KEY", "SIZE", "NAME", "SHA1"};
      // The headings are the table's first row, so they count in the widths and are padded like
      // any other row.
      std::vector<std::vector<std::string>> table{headings};
      // Texts are escaped before they are measured, since escaping can lengthen them and would
      // push the columns apart if done at printing.
      for (const auto& r : bill.Rows)
        table.push_back({EscapeControls(r.Datetime), EscapeControls(r.ShopId), EscapeControls(r.UserId),
                         EscapeControls(r.Action), EscapeControls(r.KeyId), std::to_string(r.Size),
                         EscapeControls(r.FullName), EscapeControls(r.Hash)});
      std::vector<std::size_t> widths(headings.size(), 0);
      for (const auto& row : table)
        for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], Width(row[i]));
      for (const auto& row : table) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
          line += row[i];
          // Pads to the column's width plus two: "S01" under "SHOP", with no longer shop in the
          // list, gets 4 - 3 + 2 = 3 spaces. The subtraction cannot wrap, as the width is the
          // largest of these same cells. The last column is left bare to avoid trailing spaces.
          if (i + 1 < row.size()) line += std::string(widths[i] - Width(row[i]) + 2, ' ');
        }
        std::printf("%s\n", line.c_str());
      }
      return 0;
    }
    if (fetch->parsed()) {
      const fs::path target = PathFromUtf8(output);
      const auto size = FetchByHash(BrowseOptions(g), UpperAscii(hash), target);
      // Tests whether there is a size, not whether it is zero, so a picture of 0 bytes would still
      // count as found.
      if (!size) return Fail(fmt::format("no catalogued picture has the SHA-1 {}", UpperAscii(hash)));
      std::printf("%s (%llu bytes)\n", Utf8FromPath(target).c_str(), static_cast<unsigned long long>(*size));
      return 0;
    }
  } catch (const EServerError& e) {
    // Handled ahead of the general case so that the prefix tells a server's refusal from a local
    // or connection failure; both end with kFailed.
    return Fail(std::string("the server says: ") + e.what());
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  // The parse demands a command and each branch returns, so this is reached only when a command
  // has been declared without a branch above.
  return kUsage;
}
