#include "registry.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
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

// True when a TCP connection to the port on loopback succeeds. The connection is closed at once
// without a request, so it only shows that something accepts there.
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
  // The port stays 0 from the zeroed struct, so bind picks an unused one and getsockname reads
  // back which. If either call fails the result is -1.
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

// A missing program or a failed start does not throw: the reason goes to `why`, which stays empty
// on success. The two early returns leave `pid_` at -1, so the destructor has nothing to stop.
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
  MakeDirs(dir);
  port_ = FreePort();
  address = "127.0.0.1:" + std::to_string(port_);
  harness::WriteFile(dir + "/registry.yml",
                     "version: 0.1\nlog:\n  level: info\nstorage:\n  filesystem:\n"
                     "    rootdirectory: " +
                         dir + "/storage\nhttp:\n  addr: " + address + "\n");
  // This directory is where skopeo looks once env() has set HOME to `dir`/home. The policy accepts
  // every image without a signature.
  MakeDirs(dir + "/home/.config/containers");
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
  // The pointers lead into the strings of `args`, which must neither change nor go away before the
  // spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Output and errors share one log, which serves both the message of a failed start and the count
  // in BlobBytesServed.
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  // Nothing of the runner's environment: docker-registry takes REGISTRY_*
  // variables as settings, which could keep it from starting.
  std::string path = "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  char* env[] = {path.data(), nullptr};
  if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), env) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  // Up to 200 rounds of 50 ms, so about ten seconds. A child that exits early is reaped here and
  // `pid_` becomes -1, which ends the loop and keeps the destructor from signalling a process id
  // that is no longer ours.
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
// Only GET lines count, so a HEAD for the same blob adds nothing, and repeated downloads of one
// digest are summed.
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
    // The blob path must lie within the URI itself, before the next space, and not in a later
    // field of the line.
    if (blob == std::string::npos || blob > line.find(' ', uri)) continue;
    // 7 is the length of "/blobs/", and 22 below that of "http.response.written=". A URI ending in
    // /blobs/sha256:ab" with 512 written adds 512 to "sha256:ab"; atoll stops at the first
    // character that is no digit.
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

StallingRegistry::StallingRegistry(std::string layout) : layout_(std::move(layout)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return;
  address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  const std::string index = harness::ReadFile(layout_ + "/index.json");
  // 10 is the length of the searched text, so `at` is the first character of the first digest in
  // the index. The match needs key and value with no space between them.
  const size_t at = index.find("\"digest\":\"") + 10;
  manifest_ = index.substr(at, index.find('"', at) - at);
  // Started last, so `address` and `manifest_` are set before another thread can read them and
  // need no lock.
  accepter_ = std::thread([this] { acceptLoop(); });
}

// The order matters: the flag is set under the mutex so that a stalled reply cannot miss the
// wake-up, and the accepting thread is joined first so that `connections_` no longer grows while
// its threads are joined.
StallingRegistry::~StallingRegistry() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (accepter_.joinable()) accepter_.join();
  for (std::thread& t : connections_) t.join();
  ::close(listener_);
}

bool StallingRegistry::WaitStalled(int seconds, const std::function<bool()>& over) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::unique_lock<std::mutex> hold(mutex_);
  // Waiting in slices of 100 ms lets `over` be asked again without a notification. It is called
  // with the mutex held, so it must not call back into this object.
  while (!stalled_ && !over() && std::chrono::steady_clock::now() < until)
    changed_.wait_for(hold, std::chrono::milliseconds(100));
  return stalled_;
}

void StallingRegistry::acceptLoop() {
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (stopping_) return;
    }
    pollfd p{listener_, POLLIN, 0};
    // The timeout brings the loop back to `stopping_` every 100 ms; a plain blocking accept would
    // keep the destructor waiting.
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // A thread for each connection, so that a stalled one does not hold up later requests.
    connections_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

void StallingRegistry::serve(int fd) {
  std::string request;
  char buf[4096];
  // Reads up to the blank line that ends the headers; a client silent for five seconds is dropped
  // without an answer.
  while (request.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    request.append(buf, static_cast<size_t>(n));
    // A TLS handshake first, as skopeo tries before plain HTTP: refused.
    if (request[0] < 'A' || request[0] > 'Z') return;
  }
  const std::string method = request.substr(0, request.find(' '));
  // For "GET /v2/ HTTP/1.1" the method is "GET", `start` is 4 and the path is "/v2/".
  const size_t start = method.size() + 1;
  const std::string path = request.substr(start, request.find(' ', start) - start);
  std::string type = "application/octet-stream", body, digest;
  const std::string blobs = "/v2/test/img/blobs/", manifests = "/v2/test/img/manifests/";
  if (path == "/v2/") {
    type = "application/json";
    body = "{}";
  } else if (path == manifests + "v1" || path == manifests + manifest_) {
    // The tag and the digest give the same manifest, which an OCI layout stores among its blobs,
    // so the code below reads both kinds from there.
    type = "application/vnd.oci.image.manifest.v1+json";
    digest = manifest_;
  } else if (path.starts_with(blobs + "sha256:")) {
    digest = path.substr(blobs.size());
  } else {
    return reply(fd, "404 Not Found", "application/json", "{\"errors\":[{\"code\":\"NAME_UNKNOWN\"}]}", "", method);
  }
  if (!digest.empty()) {
    // Drops the "sha256:" prefix of seven characters, as the layout names its files by the hex
    // part alone.
    const std::string file = layout_ + "/blobs/sha256/" + digest.substr(7);
    if (!harness::Exists(file)) return reply(fd, "404 Not Found", "application/json", "{}", "", method);
    body = harness::ReadFile(file);
  }
  reply(fd, "200 OK", type, body, digest, method);
}

void StallingRegistry::reply(int fd, const std::string& status, const std::string& type, const std::string& body,
                             const std::string& digest, const std::string& method) {
  // Content-Length gives the full size even for HEAD and for a reply that will stall, so the
  // client knows that more is due and keeps waiting.
  std::string head = "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
                     "\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nDocker-Distribution-API-Version: registry/2.0\r\nConnection: close\r\n";
  if (!digest.empty()) head += "Docker-Content-Digest: " + digest + "\r\n";
  std::string whole = head + "\r\n" + (method == "HEAD" ? "" : body);
  size_t send = whole.size();
  bool stall = false;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!stalled_ && method == "GET" && body.size() > (256u << 10)) {
      stall = true;
      // The 2 is the blank line after the headers. With 200 bytes of headers and a body of 600000,
      // 300202 bytes are sent.
      send = head.size() + 2 + body.size() / 2;
    }
  }
  for (size_t off = 0; off < send;) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that has
    // gone into an error here instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd, whole.data() + off, send - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
  if (!stall) return;
  std::unique_lock<std::mutex> hold(mutex_);
  // Set only after the first half has been handed over, so WaitStalled does not report a stall too
  // early.
  stalled_ = true;
  changed_.notify_all();
  // Keeps the connection open and silent until the destructor sets `stopping_`; returning sooner
  // would let serve's caller close it, and the client would see an end instead of a stall.
  changed_.wait(hold, [this] { return stopping_; });
}

}  // namespace harness
