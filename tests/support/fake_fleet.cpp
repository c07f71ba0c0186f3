/*
 * Builds forty-nine fake cache managers, of which the 11th, 21st and 31st hang and the rest serve
 * fleetPage pages. A port taken from a manager that is destroyed at once is added after the 41st,
 * so the list totals fifty.
 */
#include "support/fake_fleet.h"

#include "support/page_text.h"

namespace testsupport {

FakeFleet::FakeFleet(int requests, int clients) {
    for (int i = 0; i < 49; ++i) {
        servers_.push_back(std::make_unique<FakeCacheManager>());
        FakeCacheManager& server = *servers_.back();
        const std::string address = "127.0.0.1:" + std::to_string(server.port());
        if (i == 10 || i == 20 || i == 30) {
            FakeReply silent;
            silent.hang = true;
            server.setReply(silent);
            if (firstHanging_.empty()) {
                firstHanging_ = address;
            }
        } else {
            server.setReply({cacheManagerReply(fleetPage(i, requests, clients))});
            answering_.push_back(&server);
        }
        list_ += (list_.empty() ? "" : ",") + address;
        if (i == 40) {
            // closed is destroyed at the end of this block, leaving its port in the list with
            // nothing listening.
            FakeCacheManager closed;
            list_ += ",127.0.0.1:" + std::to_string(closed.port());
        }
    }
}

}  // namespace testsupport
