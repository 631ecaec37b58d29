#!/usr/bin/python3
"""End-to-end transfers through devserver's agent-client mode, over loopback.

Session tokens are minted with PyJWT (an independent JWS implementation);
downloads are compared byte for byte with nginx serving the same directory.

usage: transfers_e2e.py DEVSERVER SOURCE_DIR
"""

import hashlib
import http.client
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
import uuid

import jwt
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

DEVSERVER = sys.argv[1] if len(sys.argv) > 1 else "build/src/tools/devserver/devserver"
SOURCE = sys.argv[2] if len(sys.argv) > 2 else "."
KEY_FILE = os.path.join(SOURCE, "tests/config/testdata/ed25519_seed07_openssh.key")
PRIV = Ed25519PrivateKey.from_private_bytes(bytes([7] * 32))


def session_token(aud=None, scp="norvane_agent:read:file", ttl=300, path="", **extra):
    now = int(time.time())
    claims = {"scp": scp, "path": path, "sid": 3, "rid": 4, "jti": uuid.uuid4().hex[:15], "iat": now, "exp": now + ttl}
    if aud:
        claims["aud"] = [aud]
    claims.update(extra)
    return jwt.encode(claims, PRIV, algorithm="EdDSA")


class Agent:
    """A devserver in agent-client mode on a free port."""

    def __init__(self, root, permission_set="read_write"):
        self.dir = tempfile.mkdtemp(prefix="norvane-e2e-")
        with open(KEY_FILE) as f:
            cfg = {"private_key": f.read(), "permission_set": permission_set, "id": 1}
        path = os.path.join(self.dir, "agent.json")
        with open(path, "w") as f:
            json.dump(cfg, f)
        self.log = open(os.path.join(self.dir, "out.log"), "w+")
        self.proc = subprocess.Popen([DEVSERVER, "--listen", "127.0.0.1:0", "--config", path, "--root", root,
                                      "--threads", "2"], stdout=subprocess.PIPE, stderr=self.log, text=True)
        self.lines = []
        for line in self.proc.stdout:
            self.lines.append(line)
            rec = json.loads(line)
            if rec.get("msg") == "Listening":
                self.port = int(rec["address"].rsplit(":", 1)[1])
                break
        else:
            raise RuntimeError("devserver did not start: " + "".join(self.lines))
        self.reader = threading.Thread(target=self._drain, daemon=True)
        self.reader.start()
        self.base = "http://127.0.0.1:%d" % self.port

    def _drain(self):
        for line in self.proc.stdout:
            self.lines.append(line)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(20)
        self.reader.join(5)
        shutil.rmtree(self.dir, ignore_errors=True)

    def request(self, method, path, body=None, headers=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        c.request(method, path, body=body, headers=headers or {})
        r = c.getresponse()
        data = r.read()
        c.close()
        return r.status, r.headers, data

    def job(self, name, params, headers=None):
        h = {"Content-Type": "application/json", "PUBLIC_BASE_URL": self.base, "INTERNAL_BASE_URL": self.base}
        h.update(headers or {})
        body = json.dumps({"job": name, "job_params": params, "job_settings": {"response_seconds": 20}})
        status, _, data = self.request("POST", "/norvane_rpc", body, h)
        assert status == 200, (status, data)
        return json.loads(data)

    def src(self, root="", token=None):
        return {"server_type": "norvane_agent", "root": root, "access_token": token or session_token(),
                "site_id": 3, "remote_server_id": 4}


class Nginx:
    def __init__(self, root):
        self.dir = tempfile.mkdtemp(prefix="norvane-nginx-")
        import socket
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        self.port = s.getsockname()[1]
        s.close()
        conf = os.path.join(self.dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write("""daemon off; pid %s/nginx.pid; error_log %s/error.log; worker_processes 1;
events { worker_connections 64; }
http { access_log off; client_body_temp_path %s; proxy_temp_path %s; fastcgi_temp_path %s; uwsgi_temp_path %s;
  scgi_temp_path %s; default_type application/octet-stream;
  server { listen 127.0.0.1:%d; root %s; } }
""" % ((self.dir,) * 7 + (self.port, root)))
        self.proc = subprocess.Popen(["/usr/sbin/nginx", "-c", conf, "-p", self.dir], stderr=subprocess.DEVNULL)
        for _ in range(200):
            try:
                http.client.HTTPConnection("127.0.0.1", self.port, timeout=1).connect()
                break
            except OSError:
                self.proc.poll()
                if self.proc.returncode is not None:
                    raise RuntimeError("nginx did not start")
                time.sleep(0.02)  # waiting for an external process to listen, not timing the test

    def get(self, path, headers):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        c.request("GET", path, headers=headers)
        r = c.getresponse()
        return r.status, r.headers, r.read()

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)
        shutil.rmtree(self.dir, ignore_errors=True)


def path_of(url):
    u = urllib.parse.urlsplit(url)
    return u.path + ("?" + u.query if u.query else "")


class Transfers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="norvane-root-")
        os.chmod(cls.root, 0o755)  # nginx's workers read it too
        cls.data = bytes((i * 7 + i // 256) % 256 for i in range(1000))
        cls.write("data.bin", cls.data)
        cls.write("Q1 summary.pdf", b"pdf")
        cls.write("f.txt", b"ROOT")
        cls.write("x/f.txt", b"XX")
        cls.write("abs/f.txt", b"ABS")
        cls.write("empty.bin", b"")
        os.makedirs(os.path.join(cls.root, "folder/sub"))
        cls.write("folder/a.txt", b"a")
        cls.write("folder/b.txt", b"bb")
        cls.agent = Agent(cls.root)

    @classmethod
    def tearDownClass(cls):
        cls.agent.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    @classmethod
    def write(cls, rel, data):
        p = os.path.join(cls.root, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)

    def download_url(self, path, root="", **extra):
        rec = self.agent.job("download_request", dict({"src": self.agent.src(root), "path": path}, **extra))
        self.assertEqual(rec["status"], "complete", rec)
        return rec["data"]

    def test_session_token_checks(self):
        a = self.agent
        ok = a.job("metadata", {"src": a.src(), "path": "data.bin"})
        self.assertEqual(ok["status"], "complete", ok)
        self.assertEqual(ok["data"]["size"], 1000)
        cases = [
            ({"server_type": "norvane_agent"}, "access token is empty"),
            (a.src(token=session_token(ttl=-10)), "invalid access token"),
            (a.src(token=jwt.encode({"scp": "norvane_agent:read:file", "exp": int(time.time()) + 60},
                                    Ed25519PrivateKey.generate(), algorithm="EdDSA")), "invalid access token"),
            (a.src(token=session_token(aud="10.9.9.9")), "unauthorized client ip"),
        ]
        for src, want in cases:
            rec = a.job("list", {"src": src, "path": "."})
            self.assertNotEqual(rec["status"], "complete", want)
            self.assertIn(want, json.dumps(rec["job_error"]), rec)
        # The trusted proxy (loopback here) speaks for the client.
        rec = a.job("list", {"src": a.src(token=session_token(aud="10.9.9.9")), "path": "."},
                    {"X-Real-IP": "10.9.9.9"})
        self.assertEqual(rec["status"], "complete", rec)
        # A token the agent issued for one download opens no job session.
        url = self.download_url("data.bin")
        for kind in ("public", "internal"):
            tok = path_of(url[kind]["url"]).split("/")[2].split("?")[0]
            for job in ("list", "delete"):
                rec = a.job(job, {"src": a.src(token=tok), "path": "data.bin" if job == "delete" else "."})
                self.assertNotEqual(rec["status"], "complete", (kind, job))
                self.assertIn("invalid access token", json.dumps(rec["job_error"]), rec)
        self.assertTrue(os.path.exists(os.path.join(self.root, "data.bin")))

    def test_only_transfer_tokens_fetch_files(self):
        # Minted here with PyJWT: the mark and the signed answer type are
        # read from an encoder that is not ours.
        marked = session_token(path="f.txt", transfer="public", content_type="text/csv",
                               content_disposition="inline")
        s, h, b = self.agent.request("GET", "/downloads/" + marked + "?content_type=text%2Fhtml")
        self.assertEqual((s, b, h["Content-Type"], h["X-Content-Type-Options"]), (200, b"ROOT", "text/csv", "nosniff"))
        self.assertTrue(h["Content-Disposition"].startswith("inline; "), h["Content-Disposition"])
        for token in (session_token(path="f.txt"), session_token(path="f.txt", transfer="everything")):
            self.assertEqual(self.agent.request("GET", "/downloads/" + token)[0], 404)

    def test_download_matches_nginx_for_ranges(self):
        url = self.download_url("data.bin")
        pub = path_of(url["public"]["url"])
        self.assertEqual(len(url["id"]), 15)
        q = urllib.parse.parse_qsl(urllib.parse.urlsplit(url["public"]["url"]).query, keep_blank_values=True)
        self.assertEqual([k for k, _ in q], ["X-Norvane-Date", "X-Norvane-Expires", "content_disposition", "content_type"])
        self.assertEqual(dict(q)["X-Norvane-Expires"], "180")
        internal = urllib.parse.parse_qs(urllib.parse.urlsplit(url["internal"]["url"]).query)
        self.assertEqual(internal["X-Norvane-Expires"], ["86400"])
        self.assertNotEqual(path_of(url["internal"]["url"]), pub)
        ngx = Nginx(self.root)
        try:
            same = [None, "bytes=0-99", "bytes=900-", "bytes=900-5000", "bytes=999-999", "bytes=0-0", "bytes=0-",
                    "bytes=1000-", "bytes=5000-6000"]
            for rng in same:
                h = {"Range": rng} if rng else {}
                s1, h1, b1 = self.agent.request("GET", pub, headers=h)
                s2, h2, b2 = ngx.get("/data.bin", h)
                self.assertEqual(s1, s2, rng)
                self.assertEqual(h1.get("Content-Range"), h2.get("Content-Range"), rng)
                if s1 != 416:
                    self.assertEqual(h1.get("Content-Length"), h2.get("Content-Length"), rng)
                    self.assertEqual(b1, b2, rng)
            # Where we answer differently: one range only, no suffix ranges,
            # and an unsatisfiable range states the size as nginx does.
            differs = {"bytes=-100": 400, "bytes=0-1,5-6": 400, "items=0-1": 400, "bytes=5-3": 416}
            for rng, want in differs.items():
                s1, h1, b1 = self.agent.request("GET", pub, headers={"Range": rng})
                self.assertEqual(s1, want, rng)
                if want == 400:
                    self.assertEqual(json.loads(b1), {"error": "invalid Range header"})
                else:
                    self.assertEqual(h1.get("Content-Range"), "bytes */1000")
            empty = path_of(self.download_url("empty.bin")["public"]["url"])
            s1, h1, _ = self.agent.request("GET", empty, headers={"Range": "bytes=0-"})
            # nginx ignores the range of an empty file (200); no byte of it exists.
            self.assertEqual((s1, h1.get("Content-Range")), (416, "bytes */0"))
        finally:
            ngx.stop()
        s, h, b = self.agent.request("HEAD", pub)
        self.assertEqual((s, h["Content-Length"], h["Accept-Ranges"], b), (200, "1000", "bytes", b""))

    def test_disposition_type_and_binding(self):
        url = self.download_url("Q1 summary.pdf", content_type="text/csv", client_ip="10.1.1.1")
        pub = path_of(url["public"]["url"])
        s, _, _ = self.agent.request("GET", pub)
        self.assertEqual(s, 404)  # bound to another client
        s, h, b = self.agent.request("GET", pub, headers={"X-Real-IP": "10.1.1.1"})
        self.assertEqual((s, b), (200, b"pdf"))
        self.assertEqual(h["Content-Type"], "text/csv")
        self.assertEqual(h["Content-Disposition"], "attachment; filename=\"Q1 summary.pdf\"; filename*=UTF-8''Q1%20summary.pdf")
        # The internal URL is unbound.
        s, _, b = self.agent.request("GET", path_of(url["internal"]["url"]))
        self.assertEqual((s, b), (200, b"pdf"))

    def test_token_reaches_only_the_checked_file(self):
        cases = [("../x", "f.txt", b"XX"), ("/abs", "f.txt", b"ABS"), ("a/../..", "f.txt", b"ROOT"),
                 ("x/./", "f.txt", b"XX"), ("/", "x/../abs/f.txt", None), ("x", "../../f.txt", None)]
        for root, path, want in cases:
            if want is None:  # the job refuses paths that climb; no URL is issued
                rec = self.agent.job("download_request", {"src": self.agent.src(root), "path": path})
                self.assertNotEqual(rec["status"], "complete", (root, path))
                continue
            meta = self.agent.job("metadata", {"src": self.agent.src(root), "path": path})
            self.assertEqual(meta["status"], "complete", meta)
            self.assertEqual(meta["data"]["size"], len(want), (root, path))
            url = self.download_url(path, root=root)
            s, _, b = self.agent.request("GET", path_of(url["public"]["url"]))
            self.assertEqual((s, b), (200, want), (root, path))

    def test_folders(self):
        rec = self.agent.job("download_request", {"src": self.agent.src(), "path": "folder"})
        self.assertEqual(rec["job_error"]["type"], "file_operation_on_folder", rec)
        rec = self.agent.job("list_with_download", {"src": self.agent.src(), "path": "data.bin"})
        self.assertEqual((rec["status"], rec["job_error"]["type"]), ("failed", "folder_operation_on_file"), rec)
        rec = self.agent.job("list_with_download", {"src": self.agent.src(), "path": "folder"})
        self.assertEqual(rec["status"], "complete", rec)
        by_name = {e["name"]: e for e in rec["data"]}
        self.assertEqual(len(by_name), 3)
        self.assertIsNone(by_name["folder/sub"]["TransferResponse"])
        s, _, b = self.agent.request("GET", path_of(by_name["folder/b.txt"]["TransferResponse"]["public"]["url"]))
        self.assertEqual((s, b), (200, b"bb"))

    def upload(self, path, asynchronous=False, root=""):
        rec = self.agent.job("upload_request", {"src": self.agent.src(root), "path": path, "asynchronous": asynchronous})
        self.assertEqual(rec["status"], "complete", rec)
        return rec["data"]["id"], path_of(rec["data"]["public"]["url"]).split("?")[0]

    def put(self, url, body, part=None, headers=None):
        q = "" if part is None else "?part_number=" + str(part)
        return self.agent.request("PUT", url + q, body, headers or {})

    def finalize(self, tid):
        rec = self.agent.job("upload_finalize", {"src": self.agent.src(), "id": tid})
        self.assertEqual(rec["status"], "complete", rec)

    def test_numbered_parts(self):
        self.write("up/target.bin", b"z" * 100)  # the upload must replace all of it
        tid, url = self.upload("up/target.bin")
        steps = [  # part, body, status, error
            (1, b"a" * 10, 200, None), (2, b"b" * 20, 200, None),
            (2, b"c" * 20, 400, "parts must not be out of order or replayed"),
            (4, b"d", 400, "parts must not be out of order or replayed"),
            (None, b"e", 400, "missing part_number"), ("abc", b"e", 400, "invalid part_number"),
            (3, b"c" * 5, 200, None),
        ]
        for part, body, status, err in steps:
            s, _, b = self.put(url, body, part)
            self.assertEqual(s, status, (part, b))
            if err:
                self.assertEqual(json.loads(b), {"error": err})
        # The old file stays whole until upload_finalize puts the new one in place.
        with open(os.path.join(self.root, "up/target.bin"), "rb") as f:
            self.assertEqual(f.read(), b"z" * 100)
        # Part 1 again restarts at offset 0: nothing of the first attempt remains.
        self.assertEqual(self.put(url, b"new", 1)[0], 200)
        s, _, b = self.put(url, b"x", None, {"Range": "bytes=0-0"})
        self.assertEqual((s, json.loads(b)), (400, {"error": "asynchronous upload required"}))
        self.finalize(tid)
        with open(os.path.join(self.root, "up/target.bin"), "rb") as f:
            self.assertEqual(f.read(), b"new")
        self.assertEqual([n for n in os.listdir(os.path.join(self.root, "up")) if n.startswith(".")], [])
        self.assertEqual(self.put(url, b"late", 2)[0], 404)
        self.finalize("000000000000000")  # unknown ids are fine
        # A file that does not exist yet, below folders that do not either.
        tid, url = self.upload("up/new/deep.bin")
        self.assertEqual(self.put(url, b"fresh", 1)[0], 200)
        self.finalize(tid)
        with open(os.path.join(self.root, "up/new/deep.bin"), "rb") as f:
            self.assertEqual(f.read(), b"fresh")

    def test_parallel_ranged_parts(self):
        self.write("up/par.bin", b"q" * (600 * 1024))  # longer than what is uploaded
        tid, url = self.upload("up/par.bin", asynchronous=True)
        blob = os.urandom(8 * 65536 + 123)
        chunks = [(i, min(i + 65536, len(blob))) for i in range(0, len(blob), 65536)]
        results = []

        def send(a, b):
            results.append(self.put(url, blob[a:b], None, {"Range": "bytes=%d-%d" % (a, b - 1)})[0])
        threads = [threading.Thread(target=send, args=c) for c in reversed(chunks)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(results, [200] * len(chunks))
        cases = [({"Range": "bytes=0-9"}, b"123456789", "Byte-Ranges and Body length did not match"),
                 ({"Range": "bytes=0-3"}, b"123456789", "Byte-Ranges and Body length did not match"),
                 ({"Range": "bytes=-5"}, b"12345", "invalid Range header\ninvalid Range header"),
                 ({"Range": "bytes=9-3"}, b"12345", "invalid Range header\ninvalid Range header")]
        for h, body, err in cases:
            s, _, b = self.put(url, body, None, h)
            self.assertEqual((s, json.loads(b)["error"]), (400, err), h)
        # bytes=first- takes its length from Content-Length: rewrite the head.
        self.assertEqual(self.put(url, blob[:10], None, {"Range": "bytes=0-"})[0], 200)
        self.finalize(tid)
        with open(os.path.join(self.root, "up/par.bin"), "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).hexdigest(), hashlib.sha256(blob).hexdigest())

    def test_secrets_stay_out_of_the_log(self):
        token = session_token()
        self.agent.job("list", {"src": self.agent.src(token=token), "path": "."})
        url = self.download_url("data.bin")
        tok = path_of(url["public"]["url"]).split("/")[2].split("?")[0]
        self.agent.request("GET", path_of(url["public"]["url"]))
        self.agent.request("GET", "/downloads/" + tok[:-3] + "abc")
        self.agent.request("POST", "/norvane_rpc", "{}", {})  # the log has caught up with the requests above
        log = "".join(self.agent.lines)
        self.assertIn("/downloads/[token jti=", log)
        self.assertNotIn(token, log)
        self.assertNotIn(tok, log)
        self.assertNotIn(tok[:-3], log)


class Permissions(unittest.TestCase):
    def test_permission_sets(self):
        root = tempfile.mkdtemp(prefix="norvane-perm-")
        with open(os.path.join(root, "f.txt"), "w") as f:
            f.write("x")
        try:
            for perm in ("read_only", "write_only"):
                a = Agent(root, perm)
                try:
                    src = a.src()
                    refused = ["upload_request", "mkdir", "delete", "move_file", "copy_file", "rmdir_r"] \
                        if perm == "read_only" else ["download_request"]
                    for job in refused:
                        rec = a.job(job, {"src": src, "path": "f.txt", "src_path": "f.txt", "dest_path": "g.txt"})
                        self.assertEqual((rec["status"], rec["job_error"]["type"], rec["job_error"]["error"]),
                                         ("error", "permissions", "permissions are set to " + perm), job)
                    for job in ("list", "metadata"):
                        rec = a.job(job, {"src": src, "path": "." if job == "list" else "f.txt"})
                        self.assertEqual(rec["status"], "complete", (perm, job, rec))
                    # A route that exists answers an unknown id with an empty 404;
                    # one that does not exist is the router's own "404 page not found".
                    get = a.request("GET", "/downloads/0123456789abcde")
                    put = a.request("PUT", "/uploads/0123456789abcde", b"x")
                    missing = (404, b"404 page not found")
                    unknown_id = (404, b"")
                    self.assertEqual(((get[0], get[2]), (put[0], put[2])),
                                     (unknown_id, missing) if perm == "read_only" else (missing, unknown_id), perm)
                    self.assertTrue(os.path.exists(os.path.join(root, "f.txt")))
                finally:
                    a.stop()
        finally:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
