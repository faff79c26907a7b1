/*
 * Issues random tokens for sessions and works out who a caller is from the token it presents. The
 * map from token to session id is guarded by a mutex. Caller::resolve does not use that map
 * directly: it goes through two passed-in lookups, token to session id and then id to session
 * details, and falls back to Caller::external when either finds nothing.
 */
#include "sessions/session_tokens.h"

#include <fmt/format.h>

#include "common/utf8.h"
#include "common/uuid.h"

namespace corvexa::sessions {

namespace {

constexpr std::size_t kMinClientKeyBytes = 16;
constexpr std::size_t kLabelIdLength = 8;

// Dropping the four hyphens of a 36-character UUID leaves 32 hex digits; issue joins two of them.
std::string uuid_hex() {
    std::string id = common::uuid_v4();
    std::erase(id, '-');
    return id;
}

}  // namespace

std::string SessionTokens::issue(const std::string& session_id) {
    std::string token = uuid_hex() + uuid_hex();
    std::lock_guard lock(m_mutex);
    // The map is keyed by token, so finding the session's old one takes a scan. Erasing and adding
    // under one lock leaves no moment in which a lookup finds neither.
    std::erase_if(m_sessions_by_token, [&](const auto& entry) { return entry.second == session_id; });
    m_sessions_by_token.emplace(token, session_id);
    return token;
}

void SessionTokens::revoke(std::string_view session_id) {
    std::lock_guard lock(m_mutex);
    std::erase_if(m_sessions_by_token, [&](const auto& entry) { return entry.second == session_id; });
}

std::optional<std::string> SessionTokens::lookup(std::string_view token) const {
    std::lock_guard lock(m_mutex);
    if (m_sessions_by_token.empty()) return std::nullopt;
    auto found = m_sessions_by_token.find(std::string(token));
    if (found == m_sessions_by_token.end()) return std::nullopt;
    return found->second;
}

Caller Caller::external(std::optional<uint32_t> client_pid, const std::optional<std::string>& client_key) {
    External outside{.client_pid = client_pid, .client_key = std::nullopt, .connection_gone = nullptr, .peer = nullptr};
    if (client_key) {
        // A key from a request is outside text; lossy decoding keeps the trim well defined.
        std::string text = common::utf8_lossy(*client_key);
        std::string_view trimmed = common::trim_unicode(text);
        // Counts bytes after the trim, so eight two-byte letters are enough. A shorter key is
        // dropped without an error.
        if (trimmed.size() >= kMinClientKeyBytes) outside.client_key = std::string(trimmed);
    }
    return Caller{outside};
}

// Once a token leads to a session, the reported pid and key are ignored.
Caller Caller::resolve(const std::optional<std::string>& token, std::optional<uint32_t> client_pid,
                       const std::optional<std::string>& client_key, const TokenLookup& token_lookup,
                       const SessionLookup& session_lookup) {
    if (token && !token->empty()) {
        if (auto session_id = token_lookup(*token)) {
            if (auto session = session_lookup(*session_id)) {
                return Caller{Session{.session_id = *session_id,
                                      .project_id = session->first,
                                      .is_subagent = session->second}};
            }
        }
    }
    return external(client_pid, client_key);
}

std::string Caller::label() const {
    if (const auto* session = std::get_if<Session>(&who)) {
        // Eight characters are the first group of a UUID, as in "session 3f2a9c1e".
        std::string id = common::truncate_code_points(session->session_id, kLabelIdLength);
        return fmt::format("{} {}", session->is_subagent ? "sub-agent" : "session", id);
    }
    const auto& outside = std::get<External>(who);
    if (outside.client_pid) return fmt::format("External agent (pid {})", *outside.client_pid);
    return "External agent";
}

}  // namespace corvexa::sessions
