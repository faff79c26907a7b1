// Rules of the webhook generator page: the five service templates (made afresh on every call, so
// their times and tokens are new each time), the header rows and how templates merge into them,
// and the checks a send goes through before anything leaves the page.

import { layoutJson } from "./json-formatter";

export type TemplateKey = "github" | "gitlab" | "slack" | "discord" | "generic";

export interface HeaderRow {
  key: string;
  value: string;
  enabled: boolean;
}

export interface WebhookTemplate {
  key: TemplateKey;
  name: string;
  description: string;
  headers: () => Record<string, string>;
  payload: () => unknown;
}

export interface WebhookAnswer {
  status: number;
  statusText: string;
  responseTime: number;
  headers: Record<string, string>;
  body: string;
}

export interface WebhookResult {
  url: string;
  status: number;
  responseTime: number;
  headers: Record<string, string>;
  body: string;
  error?: string;
}

export const INITIAL_URL = "https://webhook.example.net/your-unique-url";
export const ECHO_URL = "https://postman-echo.com/post";
export const MAX_RESULTS = 5;

export const INITIAL_HEADERS: readonly HeaderRow[] = [
  { key: "Content-Type", value: "application/json", enabled: true },
  { key: "User-Agent", value: "WebhookGenerator/1.0", enabled: true },
  { key: "", value: "", enabled: false },
];

/** Up to 13 characters of 0-9a-z from a random fraction. */
export function randomToken(random: () => number = Math.random): string {
  return random().toString(36).substring(2, 15);
}

const now = () => new Date().toISOString();

export const TEMPLATES: readonly WebhookTemplate[] = [
  {
    key: "github",
    name: "GitHub Push Event",
    description: "GitHub repository push webhook payload",
    headers: () => ({
      "X-GitHub-Event": "push",
      "X-GitHub-Delivery": "12345678-1234-1234-1234-123456789012",
      "X-Hub-Signature-256": "sha256=signature",
    }),
    payload: () => {
      const after = "1234567890abcdef1234567890abcdef12345678";
      return {
        ref: "refs/heads/main",
        before: "0".repeat(40),
        after,
        repository: {
          id: 123456789,
          name: "hello-world",
          full_name: "octo-dev/hello-world",
          owner: { name: "octo-dev", login: "octo-dev", id: 1, avatar_url: "https://avatars.example.com/u/1", type: "User" },
          private: false,
          html_url: "https://git.example.com/octo-dev/hello-world",
          description: "This your first repo!",
          clone_url: "https://git.example.com/octo-dev/hello-world.git",
          default_branch: "main",
        },
        pusher: { name: "octo-dev", email: "dev@example.com" },
        sender: { login: "octo-dev", id: 1, avatar_url: "https://avatars.example.com/u/1", type: "User" },
        commits: [
          {
            id: after,
            message: "Add hello world script",
            timestamp: now(),
            author: { name: "Octo Dev", email: "dev@example.com", username: "octo-dev" },
            added: ["hello.py"],
            removed: [],
            modified: [],
          },
        ],
      };
    },
  },
  {
    key: "gitlab",
    name: "GitLab Push Event",
    description: "GitLab repository push webhook payload",
    headers: () => ({ "X-Gitlab-Event": "Push Hook", "X-Gitlab-Token": "your-secret-token" }),
    payload: () => {
      const after = "da1560886d4f094c3e6c9ef40349f7d38b5d27d7";
      return {
        object_kind: "push",
        event_name: "push",
        before: "95790bf891e76fee5e1747ab589903a6a1f80f22",
        after,
        ref: "refs/heads/master",
        checkout_sha: after,
        user_id: 4,
        user_name: "Sample User",
        user_username: "sample",
        user_email: "sample@example.com",
        user_avatar: "https://avatars.example.com/u/4",
        project_id: 15,
        project: {
          id: 15,
          name: "Diaspora",
          description: "Lorem ipsum dolor sit amet, consectetur adipiscing elit.",
          web_url: "https://gitlab.example.com/sample/diaspora",
          avatar_url: null,
          git_ssh_url: "git@gitlab.example.com:sample/diaspora.git",
          git_http_url: "https://gitlab.example.com/sample/diaspora.git",
          namespace: "Sample",
          visibility_level: 0,
          path_with_namespace: "sample/diaspora",
          default_branch: "master",
        },
        commits: [
          {
            id: after,
            message: "fixed readme",
            timestamp: now(),
            url: `https://gitlab.example.com/sample/diaspora/commit/${after}`,
            author: { name: "GitLab dev user", email: "gitlabdev@example.com" },
            added: ["CHANGELOG"],
            modified: ["app/controller/application.rb"],
            removed: [],
          },
        ],
        total_commits_count: 1,
      };
    },
  },
  {
    key: "slack",
    name: "Slack Webhook",
    description: "Slack incoming webhook message payload",
    headers: () => ({ "Content-Type": "application/json" }),
    payload: () => ({
      text: "Hello from WebhookGenerator!",
      channel: "#general",
      username: "webhookbot",
      icon_emoji: ":ghost:",
      attachments: [
        {
          color: "good",
          title: "Webhook Test",
          title_link: "https://example.com/webhook-test",
          text: "This is a test webhook payload generated by WebhookGenerator.",
          fields: [
            { title: "Status", value: "Success", short: true },
            { title: "Environment", value: "Production", short: true },
          ],
          footer: "WebhookGenerator",
          footer_icon: "https://example.com/icon.png",
          ts: Math.floor(Date.now() / 1000),
        },
      ],
    }),
  },
  {
    key: "discord",
    name: "Discord Webhook",
    description: "Discord incoming webhook message payload",
    headers: () => ({ "Content-Type": "application/json" }),
    payload: () => ({
      username: "WebhookGenerator",
      avatar_url: "https://example.com/avatar.png",
      content: "Hello from WebhookGenerator! 👋",
      embeds: [
        {
          title: "Webhook Test Message",
          description: "This is a test webhook payload generated by WebhookGenerator.",
          color: 5814783,
          fields: [
            { name: "Status", value: "Success", inline: true },
            { name: "Timestamp", value: now(), inline: true },
          ],
          footer: { text: "WebhookGenerator", icon_url: "https://example.com/icon.png" },
          timestamp: now(),
        },
      ],
    }),
  },
  {
    key: "generic",
    name: "Generic API Event",
    description: "Generic API webhook payload",
    headers: () => ({ "X-Event-Type": "user.created", "X-Webhook-ID": "wh_" + randomToken() }),
    payload: () => ({
      event: "user.created",
      timestamp: now(),
      data: { id: "user_123456789", email: "jane@example.com", name: "Jane Sample", created_at: now(), status: "active" },
      metadata: { source: "webhook-generator", version: "1.0.0", request_id: "req_" + randomToken() },
    }),
  },
];

export function templatePayloadText(key: string): string {
  const template = TEMPLATES.find((t) => t.key === key);
  return template ? JSON.stringify(template.payload(), null, 2) : "{}";
}

export function shownPayload(own: string, key: string): string {
  return own !== "" ? own : templatePayloadText(key);
}

/** A template's headers: same key (case counts) replaces the row; a new one goes before the last row. */
export function mergeTemplateHeaders(rows: readonly HeaderRow[], headers: Record<string, string>): HeaderRow[] {
  const next = rows.map((row) => ({ ...row }));
  for (const [key, value] of Object.entries(headers)) {
    const at = next.findIndex((row) => row.key === key);
    const row = { key, value, enabled: true };
    if (at !== -1) next[at] = row;
    else if (next.length === 0) next.push(row);
    else next.splice(next.length - 1, 0, row);
  }
  return next;
}

export function headersToSend(rows: readonly HeaderRow[]): Record<string, string> {
  const out: Record<string, string> = {};
  for (const row of rows) {
    if (row.enabled && row.key !== "" && row.value !== "") out[row.key] = row.value;
  }
  return out;
}

function isAbsoluteUrl(text: string): boolean {
  try {
    new URL(text);
    return true;
  } catch {
    return false;
  }
}

/** The first reason a send cannot go, or null. */
export function sendRefusal(url: string, own: string): string | null {
  if (url.trim() === "") return "Please enter a webhook URL";
  if (!isAbsoluteUrl(url)) return "Please enter a valid URL";
  if (own !== "") {
    try {
      JSON.parse(own);
    } catch {
      return "Invalid JSON payload";
    }
  }
  return null;
}

export function resultOf(url: string, answer: WebhookAnswer): WebhookResult {
  const result: WebhookResult = {
    url,
    status: answer.status,
    responseTime: answer.responseTime,
    headers: answer.headers,
    body: answer.body,
  };
  if (answer.status >= 400) result.error = `HTTP ${answer.status} ${answer.statusText}`;
  return result;
}

export function withResult(list: readonly WebhookResult[], result: WebhookResult): WebhookResult[] {
  return [result, ...list].slice(0, MAX_RESULTS);
}

/** Format (indent 2) or minify the shown payload; null when it does not parse. */
export function reformat(text: string, indent: boolean): string | null {
  return layoutJson(text, indent ? 2 : 0);
}

export function sendFailureText(error: unknown): string {
  if (typeof error === "string" && error !== "") return error;
  if (error instanceof Error && error.message !== "") return error.message;
  return "Failed to send webhook";
}

export function statusTone(status: number): "success" | "warning" | "error" {
  if (status < 300) return "success";
  if (status < 400) return "warning";
  return "error";
}
