#include "network/peer_exchange.h"

#include <curl/curl.h>

namespace corvexa::network {

// Apart from the rest of the exchange layer, which the executable's own modes link without libcurl.
void limit_transfer(CURL* curl, const ExchangeLimits& limits) {
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.deadline.count()));
}

}  // namespace corvexa::network
