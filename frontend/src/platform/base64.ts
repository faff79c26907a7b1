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
type SetFromBase64 = (this: Uint8Array, text: string) => { read: number; written: number };

/**
 * The engine's own decoder, where it has one: many times faster than a loop over atob's
 * characters, and all terminal output crosses it on its way to the screen. Decoding into a buffer
 * of the largest possible size is several times faster again than letting the engine grow one.
 */
export function nativeDecoder(
  setFrom: SetFromBase64 | undefined = (Uint8Array.prototype as { setFromBase64?: SetFromBase64 }).setFromBase64,
  from: NativeDecoder | undefined = (Uint8Array as unknown as { fromBase64?: NativeDecoder }).fromBase64,
): NativeDecoder | undefined {
  if (setFrom) {
    return (text) => {
      const bytes = new Uint8Array(Math.floor((text.length * 3) / 4));
      const { read, written } = setFrom.call(bytes, text);
      if (read !== text.length) throw new SyntaxError("The text is not base64");
      return bytes.subarray(0, written);
    };
  }
  return from ? (text) => from.call(Uint8Array, text) : undefined;
}

const native = nativeDecoder();

/** Standard base64 text (with its padding) as bytes; throws on text that is not base64. */
export function base64ToBytes(text: string, decode: NativeDecoder | undefined = native): Uint8Array {
  if (decode) return decode(text);
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}
