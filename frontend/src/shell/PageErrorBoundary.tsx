import { Component, type ReactNode } from "react";
import { ErrorBox } from "@/components/status";

// A page that throws (or whose module cannot be loaded) would otherwise unmount the whole
// root and leave a blank window; this keeps the sidebar and the rest of the shell usable.
// It is reset by its key when the location changes.
export class PageErrorBoundary extends Component<{ children: ReactNode }, { error: Error | null }> {
  state = { error: null as Error | null };

  static getDerivedStateFromError(error: unknown) {
    return { error: error instanceof Error ? error : new Error(String(error)) };
  }

  componentDidCatch(error: unknown) {
    console.error("Page failed to render:", error);
  }

  render() {
    if (!this.state.error) return this.props.children;
    return (
      <ErrorBox>
        This page could not be shown: {this.state.error.message}
      </ErrorBox>
    );
  }
}
