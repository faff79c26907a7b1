#pragma once

// The page's attachment commands: attachment_save (a pasted or dropped file stored for a session's
// agent), attachment_purge (old attachments deleted, at start-up), attachment_clipboard_files
// (the files a file manager copied) and attachment_clipboard_image (an image alone on the clipboard,
// saved as a pasted screenshot, PNG, of at most 25 MiB). The first three are synchronous: they run
// one at a time, in order; the last waits for the clipboard's owner on the pool.

namespace corvexa::app {

class Dispatcher;

void register_attachment_commands(Dispatcher& dispatcher);

}  // namespace corvexa::app
