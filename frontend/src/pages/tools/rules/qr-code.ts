// The QR page's payload rules.
export type QrMode = "text" | "url" | "wifi";
export type WifiSecurity = "WPA" | "WEP" | "nopass";

export interface QrInputs {
  mode: QrMode;
  text: string;
  url: string;
  ssid: string;
  password: string;
  security: WifiSecurity;
}

export function escapeWifi(value: string): string {
  return value.replace(/[\\;,:"']/g, (c) => "\\" + c);
}

export function qrPayload(inputs: QrInputs): string {
  switch (inputs.mode) {
    case "text":
      return inputs.text;
    case "url":
      return inputs.url.trim();
    case "wifi": {
      const password = inputs.security === "nopass" ? "" : `P:${escapeWifi(inputs.password)};`;
      return `WIFI:T:${inputs.security};S:${escapeWifi(inputs.ssid)};${password};`;
    }
  }
}

// Whether a payload gives a code at all (an empty text or the untouched URL prefix gives none).
export function generates(mode: QrMode, payload: string): boolean {
  if (payload.trim() === "") return false;
  return !(mode === "url" && payload === "https://");
}

export function codesFound(count: number): string {
  return `${count} ${count === 1 ? "code" : "codes"} found`;
}
