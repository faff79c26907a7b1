#pragma once
// The arguments of a call whose object names one key twice. A call's JSON is parsed whole before
// any command reads it, and the parse keeps only the last value of a repeated key; an argument whose
// record must name each key once (`model::UniqueKeysRecord`) is refused when its object repeated
// one, so the watch below looks at the parse for exactly those objects: the values of the members of
// the call's "args".

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvexa::app {

// Argument name → the first key its object named twice.
using RepeatedKeys = std::map<std::string, std::string, std::less<>>;

// Fed every event of one parse of a call {"cmd": …, "args": {…}} (nlohmann's parser callback),
// it notes the arguments whose object value repeats a key. Only those objects' own keys are kept
// while they are read, so the watch costs nothing on a large document of another shape.
class RepeatedKeyWatch {
public:
    void observe(int depth, nlohmann::ordered_json::parse_event_t event, const nlohmann::ordered_json& parsed);
    [[nodiscard]] RepeatedKeys take() { return std::move(m_found); }

private:
    struct Open {
        bool object = false;
        std::string key;  // the member being read (objects)
    };
    std::vector<Open> m_open;
    std::set<std::string, std::less<>> m_keys;  // of the argument object being read
    RepeatedKeys m_found;
};

}  // namespace corvexa::app
