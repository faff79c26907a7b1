import { render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { setTransport } from "@/platform";
import { installFakeCore } from "@/platform/testing/fakeCore";
import { FileTab } from "./FileTabs";

afterEach(() => setTransport(null));

function renderTab(base64: string) {
  const onError = vi.fn();
  const onHistory = vi.fn();
  render(<FileTab file={null} base64={base64} preview="" onFile={vi.fn()} onBase64={vi.fn()} onError={onError} onHistory={onHistory} />);
  return { onError, onHistory, click: () => userEvent.click(screen.getByRole("button", { name: "Download Decoded" })) };
}

describe("Download Decoded", () => {
  it("saves the decoded bytes where the user chose and records the download once written", async () => {
    const core = installFakeCore({ "dialog|save": () => "/home/u/Downloads/decoded-file", write_base64_file: () => null });
    const tab = renderTab("aGk");
    await tab.click();
    await waitFor(() => expect(tab.onHistory).toHaveBeenCalledWith({ input: "aGk", output: "Downloaded: decoded-file", operation: "decode" }));
    expect(core.calls.find((call) => call.cmd === "dialog|save")?.args).toEqual({ options: { defaultPath: "decoded-file" } });
    expect(core.calls.find((call) => call.cmd === "write_base64_file")?.args).toEqual({ path: "/home/u/Downloads/decoded-file", data: "aGk=" });
  });

  it("records nothing and writes nothing when the dialog is cancelled", async () => {
    const core = installFakeCore({ "dialog|save": () => null });
    const tab = renderTab("aGk=");
    await tab.click();
    await waitFor(() => expect(core.commands()).toEqual(["dialog|save"]));
    expect(tab.onHistory).not.toHaveBeenCalled();
  });

  it("shows a failed write and records nothing", async () => {
    installFakeCore({ "dialog|save": () => "/ro/out.bin", write_base64_file: () => { throw new Error("Cannot write /ro/out.bin: Permission denied"); } });
    const tab = renderTab("aGk=");
    await tab.click();
    await waitFor(() => expect(tab.onError).toHaveBeenLastCalledWith("Could not save /ro/out.bin: Cannot write /ro/out.bin: Permission denied"));
    expect(tab.onHistory).not.toHaveBeenCalled();
  });
});
