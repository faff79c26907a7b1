// What the page knows of its own release, fixed when the page is built.
export const RUNNING_VERSION = "3.7.0";
// The maker's release-notes page; the update window shows it for the version on offer.
export const RELEASE_NOTES_PAGE = "https://releases.corvexa.app/notes";
