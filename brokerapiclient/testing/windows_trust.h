// Test support on Windows: the current user's trusted root store, so that
// tests can check which roots a client trusts.
#pragma once

#include <string>

namespace ostra::testing {

// ScopedUserRoot adds a certificate (PEM) to the current user's ROOT store
// and removes it again at its end. Added() tells whether the store took it.
class ScopedUserRoot {
 public:
  explicit ScopedUserRoot(const std::string& pem);
  ~ScopedUserRoot();
  ScopedUserRoot(const ScopedUserRoot&) = delete;
  ScopedUserRoot& operator=(const ScopedUserRoot&) = delete;
  bool Added() const { return added_; }

 private:
  std::string der_;
  bool added_ = false;
};

}  // namespace ostra::testing
