// An overlay that changes the look of what lies behind it (its siblings in the element that holds it)
// marks that holder with an attribute while it is shown, and the holder's stylesheet keys on the
// attribute. The state is never read back through a `:has()` rule: WebKitGTK does not restyle the
// siblings when such a rule stops matching, so they would keep the overlay's filter after it closed.
//
//   const markHolder = holderMark("data-palette-open");   // once, at module level: a stable ref
//   <div ref={markHolder} …>                                // set while mounted, removed as it goes
export function holderMark(attribute: string) {
  return (overlay: HTMLElement | null) => {
    const holder = overlay?.parentElement;
    if (!holder) return undefined;
    holder.setAttribute(attribute, "");
    return () => holder.removeAttribute(attribute);
  };
}
