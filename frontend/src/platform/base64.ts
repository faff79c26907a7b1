// Bytes as standard base64 text, the form the core's JSON carries them in.

/** Bytes turned into characters per call while building the text. */
const SLICE_BYTES = 0x8000;

export function bytesToBase64(bytes: Uint8Array): string {
  // The binary string is built a slice at a time: one call with every byte as an argument would
  // overflow the argument limit on a large file. It is encoded once, so no padding lands inside.
  let binary = "";
  for (let start = 0; start < bytes.length; start += SLICE_BYTES) binary += String.fromCharCode(...bytes.subarray(start, start + SLICE_BYTES));
  return btoa(binary);
}
