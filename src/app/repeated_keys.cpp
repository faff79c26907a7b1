#include "app/repeated_keys.h"

namespace corvexa::app {

void RepeatedKeyWatch::observe(int /*depth*/, nlohmann::ordered_json::parse_event_t event,
                               const nlohmann::ordered_json& parsed) {
    using Event = nlohmann::ordered_json::parse_event_t;
    // The call, its "args" and one argument's object, each an object inside the one before.
    const auto in_argument_object = [&] {
        return m_open.size() == 3 && m_open[0].object && m_open[0].key == "args" && m_open[1].object && m_open[2].object;
    };
    switch (event) {
        case Event::object_start:
        case Event::array_start:
            m_open.push_back({event == Event::object_start, {}});
            if (in_argument_object()) m_keys.clear();
            break;
        case Event::object_end:
        case Event::array_end:
            if (!m_open.empty()) m_open.pop_back();
            break;
        case Event::key: {
            if (m_open.empty() || !parsed.is_string()) break;
            const auto& key = parsed.get_ref<const std::string&>();
            if (in_argument_object() && !m_keys.insert(key).second) m_found.try_emplace(m_open[1].key, key);
            // Only the members of the call and of its arguments are named.
            if (m_open.size() <= 2) m_open.back().key = key;
            break;
        }
        case Event::value: break;
    }
}

}  // namespace corvexa::app
