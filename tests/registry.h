// A docker-registry on 127.0.0.1 that a test starts and stops itself, over
// plain HTTP, with skopeo's configuration (a policy, a registries.conf that
// marks it insecure, or one that does not know it) under the test's own
// directory.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>

namespace harness {

// A port on 127.0.0.1 that nothing listens on just now.
int FreePort();
// The program's path through PATH; empty when there is none.
std::string Found(const std::string& program);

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

}  // namespace harness
