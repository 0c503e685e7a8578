import { createClient } from "@supabase/supabase-js";

export interface CloudRequest {
  method: string;
  path: string;
  query: URLSearchParams;
  headers: Headers;
  body: unknown;
}

export interface CloudReply {
  status?: number;
  json?: unknown;
}

type Route = (request: CloudRequest) => CloudReply | Promise<CloudReply>;

export const FAKE_CLOUD_URL = "http://cloud.test";
export const FAKE_USER = {
  id: "user-1",
  aud: "authenticated",
  role: "authenticated",
  email: "ada@example.org",
  user_metadata: {},
  app_metadata: {},
  created_at: "2026-01-01T00:00:00Z",
};

// Realtime must not open a socket in tests.
class SilentSocket {
  readyState = 0;
  onopen: unknown = null;
  onclose: unknown = null;
  onerror: unknown = null;
  onmessage: unknown = null;
  binaryType = "arraybuffer";
  constructor(public url: string) {}
  send() {}
  close() {}
}

/** The cloud backend behind supabase-js's own fetch: routes by method and path. */
class FakeCloud {
  requests: CloudRequest[] = [];
  private routes: { method: string; path: string; route: Route }[] = [];

  readonly client = createClient(FAKE_CLOUD_URL, "anon-key-for-tests", {
    global: { fetch: (input, init) => this.fetch(input, init) },
    realtime: { transport: SilentSocket as unknown as typeof WebSocket },
    auth: { autoRefreshToken: false, persistSession: false, detectSessionInUrl: false },
  });

  reset() {
    this.requests = [];
    this.routes = [];
    this.on("GET", "/auth/v1/user", () => ({ json: FAKE_USER }));
  }

  on(method: string, path: string, route: Route): this {
    this.routes.unshift({ method, path, route });
    return this;
  }

  find(method: string, path: string): CloudRequest[] {
    return this.requests.filter((r) => r.method === method && r.path === path);
  }

  async signIn() {
    await this.client.auth.setSession({ access_token: fakeAccessToken(), refresh_token: "refresh" });
  }

  async signOut() {
    this.on("POST", "/auth/v1/logout", () => ({ status: 204 }));
    await this.client.auth.signOut();
  }

  private async fetch(input: RequestInfo | URL, init: RequestInit = {}): Promise<Response> {
    const url = new URL(typeof input === "string" ? input : input instanceof URL ? input.href : input.url);
    const method = (init.method ?? "GET").toUpperCase();
    let body: unknown = undefined;
    if (typeof init.body === "string") {
      try {
        body = JSON.parse(init.body);
      } catch {
        body = init.body;
      }
    }
    const request: CloudRequest = { method, path: url.pathname, query: url.searchParams, headers: new Headers(init.headers), body };
    this.requests.push(request);
    const match = this.routes.find((r) => r.method === method && r.path === url.pathname);
    const reply = match ? await match.route(request) : { status: 404, json: { message: "no route" } };
    const status = reply.status ?? 200;
    return new Response(status === 204 ? null : JSON.stringify(reply.json ?? null), {
      status,
      headers: { "content-type": "application/json" },
    });
  }
}

/** An unsigned token whose claims supabase-js can read. */
export function fakeAccessToken(sub = FAKE_USER.id): string {
  const part = (value: object) => btoa(JSON.stringify(value)).replace(/=+$/, "").replace(/\+/g, "-").replace(/\//g, "_");
  return `${part({ alg: "HS256", typ: "JWT" })}.${part({ sub, exp: 4102444800, role: "authenticated" })}.sig`;
}

export const fakeCloud = new FakeCloud();
fakeCloud.reset();
