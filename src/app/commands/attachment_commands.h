#pragma once

// The page's attachment commands: attachment_save (a pasted or dropped file stored for a session's
// agent), attachment_purge (old attachments deleted, at start-up) and attachment_clipboard_files
// (the files a file manager copied). All three are synchronous: they run one at a time, in order.

namespace corvexa::app {

class Dispatcher;

void register_attachment_commands(Dispatcher& dispatcher);

}  // namespace corvexa::app
