// Bytes as standard base64 text, the form the core's JSON carries them in, and back.

/** Bytes turned into characters per call while building the text. */
const SLICE_BYTES = 0x8000;

export function bytesToBase64(bytes: Uint8Array): string {
  // The binary string is built a slice at a time: one call with every byte as an argument would
  // overflow the argument limit on a large file. It is encoded once, so no padding lands inside.
  let binary = "";
  for (let start = 0; start < bytes.length; start += SLICE_BYTES) binary += String.fromCharCode(...bytes.subarray(start, start + SLICE_BYTES));
  return btoa(binary);
}

type NativeDecoder = (text: string) => Uint8Array;

// Engines that have it decode natively, many times faster than a loop over atob's characters: all
// terminal output crosses this on its way to the screen.
const native: NativeDecoder | undefined = (Uint8Array as unknown as { fromBase64?: NativeDecoder }).fromBase64;

/** Standard base64 text (with its padding) as bytes; throws on text that is not base64. */
export function base64ToBytes(text: string, decode: NativeDecoder | undefined = native): Uint8Array {
  if (decode) return decode.call(Uint8Array, text);
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}
