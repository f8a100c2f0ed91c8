#pragma once
// What the handlers work with. Every member is owned elsewhere (by the
// composition root) and outlives the server; the engines are only named
// here, so that code reaching the server does not compile their headers.

#include <string>

namespace quorbel::store {
class Workspace;
class History;
class RunReports;
class CookieFile;
}  // namespace quorbel::store
namespace quorbel::httpx {
class Engine;
}
namespace quorbel::wsx {
class Engine;
}
namespace quorbel::grpcx {
class Engine;
}
namespace quorbel::exec {
class Engines;
}
namespace quorbel::mock {
class Registry;
}

namespace quorbel::webapi {

class Hub;
class WorkspaceState;
class RunTable;

struct Deps {
  const store::Workspace& workspace;
  store::History& history;
  WorkspaceState& state;
  Hub& hub;
  httpx::Engine& http;
  wsx::Engine& sockets;
  grpcx::Engine& grpc;
  exec::Engines& engines;  // the three above, as the execution pipeline reaches them
  std::string uploadDir;
  RunTable& runs;
  store::RunReports& runReports;
  store::CookieFile& cookieFile;  // the workspace's jar, used when the settings say so
  mock::Registry& mocks;          // the mock servers started over the API
};

}  // namespace quorbel::webapi
