#include "desktop/bridge_script.h"

#include <fmt/format.h>

namespace corvexa::desktop {

std::string bridge_script(std::string_view secret) {
    // Runs at document start in the private world of the top frame only. Its `window` is a wrapper of
    // its own: nothing defined here is visible to the page, and the page cannot replace what it uses.
    // A script message is copied whole into every process and script context it passes, and its
    // text once more as the window reads it; a large call and a large answer go as the body of a
    // request to the application's scheme instead, which the engine streams between its
    // processes. The secret, which only this world knows, is what the scheme asks of such a request.
    // The answer to a large call comes back, up to kHandedBytes, as the argument of a function of
    // this world, which the engine moves in one piece (a response's body goes in many small ones).
    static constexpr std::string_view source = R"JS((() => {
  const handler = window.webkit.messageHandlers.corvexa;
  const post = window.fetch.bind(window);
  const dispatch = document.dispatchEvent.bind(document);
  const send = (type, detail) => dispatch(new CustomEvent(type, { detail }));
  const secret = "@SECRET@";
  const large = @LARGE@;
  // This page's own mark, which an answer handed to __corvexaAnswer must carry: such an answer is
  // not bound to its request, and a page loaded since must not take it for one of its own calls.
  const page = crypto.randomUUID();
  const carried = (path, init) =>
    post(`corvexa://localhost@PREFIX@${path}`, { ...init, cache: "no-store", headers: { "@HEADER@": secret, "@PAGE@": page } })
      .then((response) => response.text().then((text) => (response.ok ? text : Promise.reject(new Error(text)))));
  document.addEventListener("corvexa:probe", () => send("corvexa:present", "1"));
  document.addEventListener("corvexa:invoke", (event) => {
    const text = event.detail;
    if (typeof text !== "string") return;
    // The page writes the call's number first: a call of a gibibyte is not parsed here to find it.
    const head = /^\{"id":(-?\d+)[,}]/.exec(text.slice(0, 32));
    let id;
    if (head) id = Number(head[1]);
    else try { id = JSON.parse(text).id; } catch { return; }
    const reply = (answer) => send("corvexa:reply", answer);
    const failed = (error) => reply(JSON.stringify({ id, err: String((error && error.message) || error) }));
    if (text.length > large) {
      // An empty body: the answer comes as the argument of __corvexaAnswer.
      carried("call", { method: "POST", body: text }).then((answer) => answer && reply(answer), failed);
      return;
    }
    // A number instead of the answer's text: the answer is large and waits under that number.
    handler.postMessage(text).then(
      (answer) => (typeof answer === "number" ? carried(`answer/${answer}`, {}).then(reply, failed) : reply(answer)),
      failed);
  });
  window.__corvexaDeliver = (batch) => send("corvexa:events", batch);
  window.__corvexaAnswer = (to, answer) => to === page && send("corvexa:reply", answer);
  // The accept list of the file input the page last activated: the engine hands the window's file
  // chooser the list's types only, so the window reads its extensions from here.
  let fileAccept = "";
  document.addEventListener("click", (event) => {
    const input = event.target;
    if (input instanceof HTMLInputElement && input.type === "file") fileAccept = input.accept;
  }, true);
  window.__corvexaFileAccept = () => fileAccept;
})();)JS";
    std::string script(source);
    const auto put = [&](std::string_view name, std::string_view value) {
        script.replace(script.find(name), name.size(), value);
    };
    put("@SECRET@", secret);
    put("@LARGE@", fmt::format("{}", kCarriedBytes));
    put("@PREFIX@", kCarriedPath);
    put("@HEADER@", kCarriedHeader);
    put("@PAGE@", kPageHeader);
    return script;
}

}  // namespace corvexa::desktop
