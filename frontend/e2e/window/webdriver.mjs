// A small client of the W3C WebDriver protocol over HTTP, enough to drive the real window through
// WebKitGTK's WebDriver server: sessions, elements, keys, scripts and frames.
//
//   const session = await createSession("http://127.0.0.1:4444", capabilities);
//   const input = await session.find("textarea[aria-label='Input Text:']");
//   await session.type(input, "abc");
//   await session.execute("return document.title");
//   await session.close();

// The key under which the protocol passes an element reference.
export const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";

export class WebDriverError extends Error {
  constructor(status, value) {
    super(`${value?.error ?? status}: ${value?.message ?? ""}`.trim());
    this.error = value?.error;
    this.status = status;
  }
}

async function request(base, method, path, body) {
  const response = await fetch(base + path, {
    method,
    headers: body === undefined ? {} : { "Content-Type": "application/json; charset=utf-8" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  let parsed;
  try {
    parsed = JSON.parse(text);
  } catch {
    throw new WebDriverError(response.status, { error: "invalid answer", message: text.slice(0, 200) });
  }
  if (!response.ok) throw new WebDriverError(response.status, parsed.value);
  return parsed.value;
}

export async function createSession(base, capabilities) {
  const created = await request(base, "POST", "/session", { capabilities: { alwaysMatch: capabilities } });
  const id = created.sessionId;
  const call = (method, path, body) => request(base, method, `/session/${id}${path}`, body);
  const elementId = (element) => element[ELEMENT];
  return {
    id,
    capabilities: created.capabilities,
    /** Runs `script` (a function body) in the page's world of the current frame; answers its return value. */
    execute: (script, args = []) => call("POST", "/execute/sync", { script, args }),
    /** Like `execute`, for a body that calls its last argument with the answer. */
    executeAsync: (script, args = []) => call("POST", "/execute/async", { script, args }),
    find: (css) => call("POST", "/element", { using: "css selector", value: css }),
    findAll: (css) => call("POST", "/elements", { using: "css selector", value: css }),
    findXPath: (xpath) => call("POST", "/element", { using: "xpath", value: xpath }),
    click: (element) => call("POST", `/element/${elementId(element)}/click`, {}),
    clear: (element) => call("POST", `/element/${elementId(element)}/clear`, {}),
    /** Sends `text` as key strokes to `element` (focused first), as a user typing. */
    type: (element, text) => call("POST", `/element/${elementId(element)}/value`, { text }),
    text: (element) => call("GET", `/element/${elementId(element)}/text`),
    property: (element, name) => call("GET", `/element/${elementId(element)}/property/${name}`),
    url: () => call("GET", "/url"),
    navigate: (url) => call("POST", "/url", { url }),
    back: () => call("POST", "/back", {}),
    title: () => call("GET", "/title"),
    /** Switches to a frame: an element reference of an iframe, an index, or null for the top frame. */
    frame: (id) => call("POST", "/frame", { id }),
    parentFrame: () => call("POST", "/frame/parent", {}),
    setTimeouts: (timeouts) => call("POST", "/timeouts", timeouts),
    /** Performs input sources' action sequences (keys held down stay down until a later keyUp). */
    actions: (sources) => call("POST", "/actions", { actions: sources }),
    /** Lets go of every key and button the actions left pressed. */
    releaseActions: () => call("DELETE", "/actions"),
    /** Moves or resizes the window (`{ width, height }` of its outer size); answers its new rect. */
    setWindowRect: (rect) => call("POST", "/window/rect", rect),
    /** The page as a PNG, base64. */
    screenshot: () => call("GET", "/screenshot"),
    close: () => call("DELETE", ""),
  };
}

/** Whether the server is up and would take a new session. */
export async function serverReady(base) {
  try {
    return (await request(base, "GET", "/status")).ready === true;
  } catch {
    return false;
  }
}
