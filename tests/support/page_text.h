// Pieces of active_requests pages, written as the proxy writes them.
#pragma once

#include <string>

namespace testsupport {

inline std::string requestBlock(const std::string& id, const std::string& client,
                                const std::string& uri, const std::string& size,
                                const std::string& elapsed, const std::string& user = "-",
                                const std::string& pool = "0") {
    return "Connection: " + id + "\n\tFD 12, read 140, wrote 0\n\tremote: " + client +
           "\n\tlocal: 127.0.0.1:3128\n\tnrequests: 1\nuri " + uri +
           "\nlogType TCP_MISS\nout.offset " + size + ", out.size " + size +
           "\nreq_sz 140\nstart 1796896696.327132 (" + elapsed + " seconds ago)\nusername " + user +
           "\ndelay_pool " + pool + "\n\n";
}

// A page of one proxy of a fleet: `requests` requests spread over `clients`
// clients, addressed 10.P.x.y after the proxy's number P, so that no two
// proxies share a client.
inline std::string fleetPage(int proxy, int requests, int clients) {
    std::string page;
    for (int i = 0; i < requests; ++i) {
        const int client = i % clients;
        const std::string address = "10." + std::to_string(proxy) + "." +
                                    std::to_string(client / 200) + "." +
                                    std::to_string(client % 200 + 1);
        page +=
            requestBlock("0x" + std::to_string(i + 1), address + ":" + std::to_string(2000 + i),
                         "http://site" + std::to_string(i % 37) + ".example/" + std::to_string(i),
                         std::to_string(1000 + i * 10), "10.0");
    }
    return page;
}

}  // namespace testsupport
