#!/usr/bin/env python3
"""A local stand-in for the cloud backend, enough for supabase-js in the page
and for the program's own requests.

Serves on 127.0.0.1:<port>:
  POST /auth/v1/token?grant_type=password|refresh_token   a session
  GET  /auth/v1/user, POST /auth/v1/logout
  /rest/v1/profiles (read), /rest/v1/vocabulary (read, insert/upsert, delete),
  /rest/v1/feedback (insert)
  POST /functions/v1/get-legal-content, polish-text, translate-text,
       record-session, delete-account
Every request is appended to the log file as one JSON line (method, path,
query, authorization, x-app-version, body), so a test can check what arrived.
Polishing answers the text unchanged; translation answers the entry of the
translations file (JSON object, text -> translation) or "[en] <text>".

Usage: cloud_standin.py --port N --log FILE --email E --password P
       [--translations FILE] [--ready FILE]
Python 3 standard library only.
"""

import argparse
import base64
import json
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

ARGS = None
LOCK = threading.Lock()
USER_ID = str(uuid.UUID("6f1c2a4e-0b7d-4c1e-9a55-3e2f1d0c9b8a"))
TOKENS = set()
VOCABULARY = []


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def make_token():
    now = int(time.time())
    header = b64url(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
    payload = b64url(json.dumps({
        "sub": USER_ID, "email": ARGS.email, "aud": "authenticated", "role": "authenticated",
        "iat": now, "exp": now + 3600, "session_id": str(uuid.uuid4()),
    }).encode())
    token = f"{header}.{payload}.{b64url(uuid.uuid4().bytes)}"
    with LOCK:
        TOKENS.add(token)
    return token


def user_object():
    return {
        "id": USER_ID, "aud": "authenticated", "role": "authenticated", "email": ARGS.email,
        "email_confirmed_at": "2026-01-01T00:00:00Z", "phone": "", "app_metadata": {"provider": "email"},
        "user_metadata": {}, "identities": [], "created_at": "2026-01-01T00:00:00Z",
        "updated_at": "2026-01-01T00:00:00Z",
    }


def session_object():
    return {
        "access_token": make_token(), "token_type": "bearer", "expires_in": 3600,
        "expires_at": int(time.time()) + 3600, "refresh_token": uuid.uuid4().hex, "user": user_object(),
    }


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):  # the JSON log is enough
        pass

    def cors(self):
        origin = self.headers.get("Origin") or "*"
        self.send_header("Access-Control-Allow-Origin", origin)
        self.send_header("Vary", "Origin")
        self.send_header("Access-Control-Allow-Credentials", "true")
        self.send_header("Access-Control-Allow-Methods", "GET, POST, PATCH, PUT, DELETE, OPTIONS, HEAD")
        requested = self.headers.get("Access-Control-Request-Headers")
        self.send_header("Access-Control-Allow-Headers", requested or "*")
        self.send_header("Access-Control-Expose-Headers", "Content-Range, X-Supabase-Api-Version")
        self.send_header("Access-Control-Max-Age", "600")

    def answer(self, status, body=None, content_type="application/json"):
        data = b""
        if body is not None:
            data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(status)
        self.cors()
        if data:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if data and self.command != "HEAD":
            self.wfile.write(data)

    def body(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length > 0 else b""
        try:
            return json.loads(raw) if raw else None
        except ValueError:
            return raw.decode("utf-8", "replace")

    def record(self, path, query, body):
        entry = {
            "time": time.time(), "method": self.command, "path": path, "query": query,
            "authorization": self.headers.get("Authorization"),
            "x_app_version": self.headers.get("x-app-version"), "body": body,
        }
        with LOCK, open(ARGS.log, "a", encoding="utf-8") as log:
            log.write(json.dumps(entry, ensure_ascii=False) + "\n")

    def signed_in(self):
        auth = self.headers.get("Authorization") or ""
        with LOCK:
            return auth.startswith("Bearer ") and auth[7:] in TOKENS

    def do_OPTIONS(self):
        self.answer(204)

    def do_HEAD(self):
        self.handle_any()

    def do_GET(self):
        self.handle_any()

    def do_POST(self):
        self.handle_any()

    def do_PATCH(self):
        self.handle_any()

    def do_PUT(self):
        self.handle_any()

    def do_DELETE(self):
        self.handle_any()

    def handle_any(self):
        parts = urlsplit(self.path)
        path, query = parts.path, parse_qs(parts.query)
        body = self.body() if self.command in ("POST", "PATCH", "PUT", "DELETE") else None
        self.record(path, query, body)
        route = ROUTES.get(path)
        if route is None:
            self.answer(404, {"message": f"no route {path}"})
            return
        route(self, query, body)


def auth_token(h, query, body):
    grant = (query.get("grant_type") or [""])[0]
    if grant == "password":
        if isinstance(body, dict) and body.get("email") == ARGS.email and body.get("password") == ARGS.password:
            h.answer(200, session_object())
        else:
            h.answer(400, {"error": "invalid_grant", "error_description": "Invalid login credentials",
                           "code": "invalid_credentials", "msg": "Invalid login credentials"})
    elif grant == "refresh_token":
        h.answer(200, session_object())
    else:
        h.answer(400, {"error": "unsupported_grant_type"})


def auth_user(h, query, body):
    if h.signed_in():
        h.answer(200, user_object())
    else:
        h.answer(401, {"code": 401, "msg": "invalid JWT"})


def auth_logout(h, query, body):
    h.answer(204)


def wants_object(h):
    return "vnd.pgrst.object" in (h.headers.get("Accept") or "")


def rest_profiles(h, query, body):
    row = {"id": USER_ID, "trees_planted": 3, "total_minutes_recorded": 42}
    h.answer(200, row if wants_object(h) else [row])


def rest_vocabulary(h, query, body):
    if h.command in ("GET", "HEAD"):
        with LOCK:
            rows = list(VOCABULARY)
        h.answer(200, rows)
        return
    if h.command == "POST":
        rows = body if isinstance(body, list) else [body]
        added = []
        with LOCK:
            for r in rows:
                if not isinstance(r, dict):
                    continue
                if any(v["word"] == r.get("word") for v in VOCABULARY):
                    continue
                row = {"id": str(uuid.uuid4()), "user_id": r.get("user_id", USER_ID), "word": r.get("word"),
                       "created_at": "2026-01-01T00:00:00Z"}
                VOCABULARY.append(row)
                added.append(row)
        h.answer(201, added if "return=representation" in (h.headers.get("Prefer") or "") else None)
        return
    if h.command == "DELETE":
        words = [w[3:] for w in query.get("word", []) if w.startswith("eq.")]
        with LOCK:
            VOCABULARY[:] = [v for v in VOCABULARY if v["word"] not in words]
        h.answer(204)
        return
    h.answer(405, {"message": "method not allowed"})


def rest_feedback(h, query, body):
    h.answer(201)


def fn_legal(h, query, body):
    h.answer(200, {"impressum": "# Impressum\n\nTest", "privacy": "# Datenschutz\n\nTest",
                   "terms": "# AGB\n\nTest"})


def fn_polish(h, query, body):
    if not h.signed_in():
        h.answer(401, {"error": "not signed in"})
        return
    text = body.get("text", "") if isinstance(body, dict) else ""
    h.answer(200, {"polished_text": text})


def fn_translate(h, query, body):
    if not h.signed_in():
        h.answer(401, {"error": "not signed in"})
        return
    text = body.get("text", "") if isinstance(body, dict) else ""
    table = {}
    if ARGS.translations:
        try:
            with open(ARGS.translations, encoding="utf-8") as f:
                table = json.load(f)
        except (OSError, ValueError):
            table = {}
    h.answer(200, {"translated_text": table.get(text, "[en] " + text)})


def fn_record_session(h, query, body):
    h.answer(200 if h.signed_in() else 401, {"ok": h.signed_in()})


def fn_delete_account(h, query, body):
    h.answer(200, {"ok": True})


ROUTES = {
    "/auth/v1/token": auth_token,
    "/auth/v1/user": auth_user,
    "/auth/v1/logout": auth_logout,
    "/rest/v1/profiles": rest_profiles,
    "/rest/v1/vocabulary": rest_vocabulary,
    "/rest/v1/feedback": rest_feedback,
    "/functions/v1/get-legal-content": fn_legal,
    "/functions/v1/polish-text": fn_polish,
    "/functions/v1/translate-text": fn_translate,
    "/functions/v1/record-session": fn_record_session,
    "/functions/v1/delete-account": fn_delete_account,
}


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--email", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--translations")
    p.add_argument("--ready")
    ARGS = p.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", ARGS.port), Handler)
    server.daemon_threads = True
    if ARGS.ready:
        with open(ARGS.ready, "w", encoding="utf-8") as f:
            f.write(f"{server.server_address[1]}\n")
    server.serve_forever()


if __name__ == "__main__":
    main()
