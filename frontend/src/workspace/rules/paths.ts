// The routes of the workspace's process pages.

export const commandPath = (projectId: string, commandId: string) => `/projects/${projectId}/command/${commandId}`;
export const sessionPath = (projectId: string, sessionId: string) => `/projects/${projectId}/session/${sessionId}`;
