import { useState, type ReactNode } from "react";
import { Link, NavLink } from "react-router-dom";
import { cx } from "@/components/cx";
import { StarIcon, type Icon } from "@/icons";
import { FALLBACK_FAVICON, useFavorites } from "@/providers/externalPages";

// Shared by every entry and toggle of the sidebar, so keyboard focus always looks the same.
export const navFocusRing = "focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-inset focus-visible:ring-cyan-500";

const idle = "text-gray-700 hover:bg-gray-200/60 dark:text-ink dark:hover:bg-raised";

export interface SidebarLinkProps {
  to: string;
  name: string;
  description?: string;
  icon?: Icon;
  glyph?: string;
  favicon?: string;
  collapsed: boolean;
  exact?: boolean;
  // Entries such as "Add website" navigate without ever showing as the current page.
  highlightActive?: boolean;
  favoriteId?: string;
  italic?: boolean;
  trailing?: ReactNode;
}

function Favicon({ src }: { src: string }) {
  const [failed, setFailed] = useState(false);
  return (
    <img
      src={failed ? FALLBACK_FAVICON : src}
      alt=""
      width={16}
      height={16}
      className="h-4 w-4 shrink-0"
      onError={() => setFailed(true)}
    />
  );
}

export function FavoriteToggle({ id }: { id: string }) {
  const { isFavorite, toggleFavorite } = useFavorites();
  const on = isFavorite(id);
  return (
    <button
      type="button"
      tabIndex={-1}
      aria-label={on ? "Remove from favorites" : "Add to favorites"}
      title={on ? "Remove from favorites" : "Add to favorites"}
      onClick={(event) => {
        event.preventDefault();
        event.stopPropagation();
        toggleFavorite(id);
      }}
      data-favorite={on ? "true" : "false"}
      className={cx(
        "group/star shrink-0 p-0.5 opacity-0 group-hover:opacity-80",
        // A favourite's star is yellow; any other is white (outlined grey in the dark appearance) and
        // turns yellow under the pointer.
        on ? "text-yellow-500" : "text-[#ffffff] dark:text-gray-400 hover:text-yellow-500 dark:hover:text-yellow-500",
      )}
    >
      <StarIcon size={14} className={on ? "fill-current" : "fill-[#ffffff] group-hover/star:fill-current"} />
    </button>
  );
}

export function SidebarLink({
  to,
  name,
  description,
  icon: Glyph,
  glyph,
  favicon,
  collapsed,
  exact = false,
  highlightActive = true,
  favoriteId,
  italic = false,
  trailing,
}: SidebarLinkProps) {
  const leading = favicon ? (
    <Favicon src={favicon} />
  ) : glyph ? (
    <span className="w-[18px] shrink-0 text-center font-mono text-xs">{glyph}</span>
  ) : Glyph ? (
    <Glyph size={18} className="shrink-0" />
  ) : null;
  const base = cx(
    "group flex items-center gap-3 border-l-[3px] border-transparent px-3 py-1.5 text-sm",
    navFocusRing,
    collapsed && "justify-center px-0",
    italic && "italic",
  );
  const content = (
    <>
      {leading}
      {collapsed ? null : <span className="min-w-0 flex-1 truncate">{name}</span>}
      {collapsed ? null : trailing}
      {!collapsed && favoriteId ? <FavoriteToggle id={favoriteId} /> : null}
    </>
  );
  const title = collapsed ? name : description;
  if (!highlightActive) {
    return (
      <Link to={to} data-nav-item="" title={title} className={cx(base, idle)}>
        {content}
      </Link>
    );
  }
  return (
    <NavLink
      to={to}
      end={exact}
      data-nav-item=""
      title={title}
      aria-label={collapsed ? name : undefined}
      className={({ isActive }) =>
        cx(base, isActive ? "border-l-paper-ink bg-accent font-bold text-on-accent dark:border-l-gray-950" : idle)
      }
    >
      {content}
    </NavLink>
  );
}
