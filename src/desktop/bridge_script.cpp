#include "desktop/bridge_script.h"

namespace corvexa::desktop {

std::string_view bridge_script() {
    // Runs at document start in the private world of the top frame only. Its `window` is a wrapper of
    // its own: nothing defined here is visible to the page, and the page cannot replace what it uses.
    static constexpr std::string_view source = R"JS((() => {
  const handler = window.webkit.messageHandlers.corvexa;
  const dispatch = document.dispatchEvent.bind(document);
  const send = (type, detail) => dispatch(new CustomEvent(type, { detail }));
  document.addEventListener("corvexa:probe", () => send("corvexa:present", "1"));
  document.addEventListener("corvexa:invoke", (event) => {
    const text = event.detail;
    if (typeof text !== "string") return;
    let id;
    try { id = JSON.parse(text).id; } catch { return; }
    handler.postMessage(text).then(
      (answer) => send("corvexa:reply", answer),
      (error) => send("corvexa:reply", JSON.stringify({ id, err: String((error && error.message) || error) })));
  });
  window.__corvexaDeliver = (batch) => send("corvexa:events", batch);
  // The accept list of the file input the page last activated: the engine hands the window's file
  // chooser the list's types only, so the window reads its extensions from here.
  let fileAccept = "";
  document.addEventListener("click", (event) => {
    const input = event.target;
    if (input instanceof HTMLInputElement && input.type === "file") fileAccept = input.accept;
  }, true);
  window.__corvexaFileAccept = () => fileAccept;
})();)JS";
    return source;
}

}  // namespace corvexa::desktop
