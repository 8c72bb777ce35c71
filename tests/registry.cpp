#include "registry.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "harness.h"

namespace harness {
namespace {

bool listening(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

}  // namespace

// A port on 127.0.0.1 that nothing listens on just now.
int FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(s);
  return port;
}

std::string Found(const std::string& program) {
  std::string path = ShOut("command -v " + program);
  while (!path.empty() && path.back() == '\n') path.pop_back();
  return path;
}

Registry::Registry(const std::string& dir, Listed listed) : dir_(dir) {
  std::string binary = Found("docker-registry");
  if (binary.empty()) {
    why = "docker-registry is not installed";
    return;
  }
  if (Found("skopeo").empty()) {
    why = "skopeo is not installed";
    return;
  }
  Sh("mkdir -p " + Q(dir));
  port_ = FreePort();
  address = "127.0.0.1:" + std::to_string(port_);
  harness::WriteFile(dir + "/registry.yml",
                     "version: 0.1\nlog:\n  level: info\nstorage:\n  filesystem:\n"
                     "    rootdirectory: " +
                         dir + "/storage\nhttp:\n  addr: " + address + "\n");
  Sh("mkdir -p " + Q(dir + "/home/.config/containers"));
  harness::WriteFile(dir + "/home/.config/containers/policy.json",
                     "{\"default\":[{\"type\":\"insecureAcceptAnything\"}]}\n");
  // Not listed, it is a registry that skopeo reaches only over TLS.
  const std::string conf =
      listed == Listed::Insecure ? "[[registry]]\nlocation = \"" + address + "\"\ninsecure = true\n" : "";
  // skopeo 1.9 reads the user's registries.conf; later ones also the variable.
  harness::WriteFile(dir + "/home/.config/containers/registries.conf", conf);
  harness::WriteFile(dir + "/registries.conf", conf);

  std::string log = dir + "/registry.log";
  std::vector<std::string> args{binary, "serve", dir + "/registry.yml"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  // Nothing of the runner's environment: docker-registry takes REGISTRY_*
  // variables as settings, which could keep it from starting.
  std::string path = "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  char* env[] = {path.data(), nullptr};
  if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), env) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  for (int i = 0; pid_ > 0 && i < 200 && !listening(port_); ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (pid_ <= 0 || !listening(port_)) why = "docker-registry did not start: " + harness::ReadFile(log);
}
Registry::~Registry() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}
std::map<std::string, long long> Registry::BlobBytesServed() const {
  // Each request ends in a line that names its method, its URI and the
  // bytes written back.
  std::map<std::string, long long> served;
  const std::string log = harness::ReadFile(dir_ + "/registry.log");
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(at, end - at);
    at = end + 1;
    const size_t uri = line.find("http.request.uri=");
    const size_t written = line.find("http.response.written=");
    if (line.find("http.request.method=GET") == std::string::npos || uri == std::string::npos ||
        written == std::string::npos)
      continue;
    const size_t blob = line.find("/blobs/", uri);
    if (blob == std::string::npos || blob > line.find(' ', uri)) continue;
    const size_t from = blob + 7;
    const std::string digest = line.substr(from, line.find_first_of("\" ", from) - from);
    served[digest] += std::atoll(line.c_str() + written + 22);
  }
  return served;
}

std::map<std::string, std::string> Registry::env() const {
  return {{"HOME", dir_ + "/home"},
          {"CONTAINERS_REGISTRIES_CONF", dir_ + "/registries.conf"},
          {"REGISTRY_AUTH_FILE", dir_ + "/auth.json"}};
}

}  // namespace harness
