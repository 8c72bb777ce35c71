// Registries on 127.0.0.1 that a test starts and stops itself, over plain
// HTTP: a docker-registry with skopeo's configuration (a policy, a
// registries.conf that marks it insecure, or one that does not know it)
// under the test's own directory, and one of the test's own that stalls.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness/exec.h"

namespace harness {

// A port on 127.0.0.1 that nothing listens on just now.
int FreePort();

// How skopeo's registries.conf sees the registry.
enum class Listed { Insecure, Not };

// The registry of one test, with its storage and skopeo's configuration
// under `dir`. `why` says why it could not start.
class Registry {
 public:
  explicit Registry(const std::string& dir, Listed listed = Listed::Insecure);
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // What kestrune and skopeo get: a home of the test's, and nothing of the
  // real user's (harness invocations pass no other variable on).
  std::map<std::string, std::string> env() const;
  // The bytes of each blob (by digest) the registry has sent so far.
  std::map<std::string, long long> BlobBytesServed() const;

  std::string why;
  std::string address;

 private:
  std::string dir_;
  int port_ = -1;
  pid_t pid_ = -1;
};

// A registry of the test's own on 127.0.0.1 that serves the one image of an
// OCI layout as test/img:v1, over plain HTTP. The first request for a blob
// larger than 256 KiB gets half of it and then nothing more, for as long as
// the server lives; every later request is served whole. Its threads are
// joined when it goes, however the test ends.
class StallingRegistry {
 public:
  explicit StallingRegistry(std::string layout);
  ~StallingRegistry();
  StallingRegistry(const StallingRegistry&) = delete;
  StallingRegistry& operator=(const StallingRegistry&) = delete;

  // Whether a response has stopped half-way within `seconds`; asked again
  // every tenth of a second, `over` ends the wait early (the client gave up).
  bool WaitStalled(int seconds, const std::function<bool()>& over);

  std::string address;  // empty when it could not listen

 private:
  void acceptLoop();
  // One request, answered, and the connection closed after it.
  void serve(int fd);
  void reply(int fd, const std::string& status, const std::string& type, const std::string& body,
             const std::string& digest, const std::string& method);

  std::string layout_, manifest_;
  int listener_ = -1;
  std::thread accepter_;
  std::vector<std::thread> connections_;  // only the accepting thread adds to it
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stalled_ = false, stopping_ = false;
};

}  // namespace harness
