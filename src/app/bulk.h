#pragma once
// The rule of the commands that act on a list of ids (`*_bulk`, update all): every id in the order
// given, each exactly as the single command does it, an id given twice done twice, and a failure
// never stopping the ones after it. The call as a whole is not rejected by the body; each outcome
// becomes one element of the answer (the owner's record, e.g. {installId, install?, error?}).

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/result.h"

namespace corvexa::app {

template <class T>
struct BulkOutcome {
    std::string id;  // exactly as passed in
    Result<T> outcome;
};

// `single(id)` returns Result<T> for one id.
template <class F>
auto for_each_id(const std::vector<std::string>& ids, F&& single)
    -> std::vector<BulkOutcome<typename std::invoke_result_t<F&, const std::string&>::value_type>> {
    using T = typename std::invoke_result_t<F&, const std::string&>::value_type;
    std::vector<BulkOutcome<T>> outcomes;
    outcomes.reserve(ids.size());
    for (const auto& id : ids) outcomes.push_back({id, single(id)});
    return outcomes;
}

}  // namespace corvexa::app
