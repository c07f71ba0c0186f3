// Fifty proxies played by fake cache managers: 46 that answer with pages of
// their own (fleetPage), three that take the request and never answer (the
// 11th, 21st and 31st of the list) and, 42nd, a port where nothing listens.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_cache_manager.h"

namespace testsupport {

class FakeFleet {
  public:
    // Each answering proxy's page holds `requests` requests of `clients` clients.
    FakeFleet(int requests, int clients);

    // The fifty as `-h` takes them: "127.0.0.1:PORT,...".
    const std::string& list() const { return list_; }
    const std::vector<FakeCacheManager*>& answering() const { return answering_; }
    // The first proxy of the list that never answers, as "127.0.0.1:PORT".
    const std::string& firstHanging() const { return firstHanging_; }

  private:
    std::vector<std::unique_ptr<FakeCacheManager>> servers_;
    std::vector<FakeCacheManager*> answering_;
    std::string list_;
    std::string firstHanging_;
};

}  // namespace testsupport
