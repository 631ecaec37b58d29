#!/usr/bin/python3
"""Transfer benchmarks on loopback, side by side with a baseline in one run:

  1. one 1 GiB download with curl: ours (token URL) vs nginx, same file;
  2. 4 KiB ranged GETs of the 1 GiB file with wrk (64 connections): ours vs
     nginx. A transfer serves at most 16 requests at once, so the requests
     are spread over 64 download transfers of the same file;
  3. one 1 GiB upload in 8 MiB numbered parts, sent by curl on one
     connection and finalized, vs dd writing the same bytes to the same
     filesystem (both synced; the upload's bytes are compared after);
  4. the server's peak RSS during the 1 GiB download;
  5. the `list` job of a 1,000-entry folder, submitted and waited for over
     HTTP, vs nginx's JSON autoindex of the same folder, same wrk settings.

usage: bench/transfers_bench.py [BUILD_DIR]
env:   SIZE_MIB (1024), DURATION (10s), REPEAT (3), DIR (/dev/shm when present,
       else /tmp: where the files live for both sides)
"""

import http.client
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

import jwt
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(HERE)
BUILD = sys.argv[1] if len(sys.argv) > 1 else os.path.join(SRC, "build")
DEVSERVER = os.path.join(BUILD, "src/tools/devserver/devserver")
SIZE = int(os.environ.get("SIZE_MIB", "1024")) * 1024 * 1024
DURATION = os.environ.get("DURATION", "10s")
REPEAT = int(os.environ.get("REPEAT", "3"))
BASE = os.environ.get("DIR") or ("/dev/shm" if os.access("/dev/shm", os.W_OK) else "/tmp")
PRIV = Ed25519PrivateKey.from_private_bytes(bytes([7] * 32))  # the key of tests/config/testdata


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def wait_port(port, proc):
    for _ in range(500):
        try:
            socket.create_connection(("127.0.0.1", port), 1).close()
            return
        except OSError:
            if proc.poll() is not None:
                raise RuntimeError("server exited")
            time.sleep(0.02)
    raise RuntimeError("server did not listen")


def token():
    now = int(time.time())
    return jwt.encode({"scp": "norvane_agent:read:file", "path": "", "sid": 0, "rid": 0, "iat": now,
                       "exp": now + 7200}, PRIV, algorithm="EdDSA")


def job(port, name, params):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    base = "http://127.0.0.1:%d" % port
    c.request("POST", "/norvane_rpc", json.dumps({"job": name, "job_params": params,
                                                  "job_settings": {"response_seconds": 30}}),
              {"PUBLIC_BASE_URL": base, "INTERNAL_BASE_URL": base})
    rec = json.loads(c.getresponse().read())
    assert rec["status"] == "complete", rec
    return rec["data"]


def curl_speed(url):
    out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{size_download} %{speed_download}", url],
                         check=True, capture_output=True, text=True).stdout.split()
    assert out[0] == "200" and int(out[1]) == SIZE, out
    return float(out[2])


def wrk(url, lua):
    """Requests per second of wrk (2 threads, 64 connections) running the Lua script. Any
    error fails the run, a request still unanswered after 10 s included."""
    script = os.path.join(work, "wrk.lua")
    with open(script, "w") as f:
        f.write(lua)
    out = subprocess.run(["wrk", "-t2", "-c64", "-d" + DURATION, "--timeout", "10s", "-s", script, url], check=True,
                         capture_output=True, text=True).stdout
    if "Non-2xx" in out or "Socket errors" in out:
        raise RuntimeError("wrk saw errors:\n" + out)
    return float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))


def wrk_ranges(urls):
    """Random 4 KiB ranges, each request to one of urls (same host and port) at random."""
    paths = ", ".join(json.dumps(urllib.parse.urlsplit(u)._replace(scheme="", netloc="").geturl()) for u in urls)
    return wrk(urls[0], """math.randomseed(os.time())
local paths = {%s}
request = function()
  local first = math.random(0, %d) * 4096
  wrk.headers["Range"] = "bytes=" .. first .. "-" .. (first + 4095)
  return wrk.format("GET", paths[math.random(1, #paths)])
end
""" % (paths, SIZE // 4096 - 1))


def rss_kib(pid, key="VmHWM"):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


work = tempfile.mkdtemp(prefix="norvane-transfers-bench-", dir=BASE)
os.chmod(work, 0o755)
procs = []
try:
    root = os.path.join(work, "root")
    os.makedirs(root)
    big = os.path.join(root, "big.bin")
    with open(big, "wb") as f:
        chunk = os.urandom(8 << 20)
        for _ in range(SIZE // len(chunk)):
            f.write(chunk)

    ngx_port = free_port()
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write("""daemon off; pid %s/nginx.pid; error_log %s/error.log; worker_processes 2;
events { worker_connections 1024; }
http { access_log off; sendfile on; client_body_temp_path %s; proxy_temp_path %s; fastcgi_temp_path %s;
  uwsgi_temp_path %s; scgi_temp_path %s; default_type application/octet-stream;
  server { listen 127.0.0.1:%d; root %s; location /folder/ { autoindex on; autoindex_format json; } } }
""" % ((work,) * 7 + (ngx_port, root)))
    ngx = subprocess.Popen(["/usr/sbin/nginx", "-c", conf, "-p", work], stderr=subprocess.DEVNULL)
    procs.append(ngx)
    wait_port(ngx_port, ngx)

    cfg = os.path.join(work, "agent.json")
    with open(os.path.join(SRC, "tests/config/testdata/ed25519_seed07_openssh.key")) as k, open(cfg, "w") as f:
        json.dump({"private_key": k.read(), "permission_set": "read_write", "id": 1}, f)
    port = free_port()
    dev = subprocess.Popen([DEVSERVER, "--listen", "127.0.0.1:%d" % port, "--config", cfg, "--root", root,
                            "--log-level", "error", "--max-jobs-queued", "256"], stdout=subprocess.DEVNULL)
    procs.append(dev)
    wait_port(port, dev)
    src = {"server_type": "norvane_agent", "root": "", "access_token": token()}
    urls = [job(port, "download_request", {"src": src, "path": "big.bin", "expires_override": 3600})["public"]["url"]
            for _ in range(64)]
    url = urls[0]
    ngx_url = "http://127.0.0.1:%d/big.bin" % ngx_port

    ours, base = [], []
    for _ in range(REPEAT):
        base.append(curl_speed(ngx_url))
        ours.append(curl_speed(url))
    peak = rss_kib(dev.pid)
    o, b = statistics.median(ours), statistics.median(base)
    print("download 1 GiB (curl)   ours %7.0f MiB/s   nginx %7.0f MiB/s   ratio %.2f" % (o / 2**20, b / 2**20, o / b))
    print("server peak RSS during the downloads: %.1f MiB (VmHWM of devserver)" % (peak / 1024))

    ours, base = [], []
    for _ in range(REPEAT):
        base.append(wrk_ranges([ngx_url]))
        ours.append(wrk_ranges(urls))
    o, b = statistics.median(ours), statistics.median(base)
    print("4 KiB ranges (wrk -c64)  ours %7.0f req/s   nginx %7.0f req/s   ratio %.2f" % (o, b, o / b))

    part = 8 << 20
    parts_dir = os.path.join(work, "parts")
    os.makedirs(parts_dir)
    subprocess.run(["split", "-b", str(part), "-d", "-a", "4", big, os.path.join(parts_dir, "p")], check=True)
    parts = sorted(os.path.join(parts_dir, p) for p in os.listdir(parts_dir))
    ours, base = [], []
    for _ in range(REPEAT):
        dst = os.path.join(root, "dd.bin")
        t0 = time.perf_counter()
        subprocess.run(["dd", "if=" + big, "of=" + dst, "bs=8M", "conv=fsync", "status=none"], check=True)
        base.append(SIZE / (time.perf_counter() - t0))
        os.remove(dst)

        data = job(port, "upload_request", {"src": src, "path": "up.bin"})
        path = urllib.parse.urlsplit(data["public"]["url"]).path
        # curl sends the parts one after another on one connection, reading
        # each from its own file (cut untimed) as dd reads its blocks.
        cmd = ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} "]
        for n, p in enumerate(parts, 1):
            cmd += ["-T", p, "http://127.0.0.1:%d%s?part_number=%d" % (port, path, n)]
        t0 = time.perf_counter()
        codes = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout.split()
        assert codes == ["200"] * len(parts), codes
        # The parts land beside the file; finalizing puts them in its place.
        job(port, "upload_finalize", {"src": src, "id": data["id"]})
        fd = os.open(os.path.join(root, "up.bin"), os.O_RDONLY)
        os.fsync(fd)
        os.close(fd)
        ours.append(SIZE / (time.perf_counter() - t0))
        subprocess.run(["cmp", big, os.path.join(root, "up.bin")], check=True)
        os.remove(os.path.join(root, "up.bin"))
    o, b = statistics.median(ours), statistics.median(base)
    print("upload 1 GiB, 8 MiB parts ours %7.0f MiB/s   dd %7.0f MiB/s      ratio %.2f" % (o / 2**20, b / 2**20, o / b))

    folder = os.path.join(root, "folder")
    os.makedirs(folder)
    for i in range(1000):
        if i % 100 == 0:
            os.mkdir(os.path.join(folder, "dir-%04d" % i))
        else:
            with open(os.path.join(folder, "file-%04d.txt" % i), "wb") as f:
                f.write(b"x" * (i % 64))
    params = {"src": src, "path": "folder"}
    assert len(job(port, "list", params)) == 1000
    base_url = "http://127.0.0.1:%d" % port
    body = json.dumps({"job": "list", "job_params": params, "job_settings": {"response_seconds": 30}})
    list_lua = """wrk.method = "POST"
wrk.body = %s
wrk.headers["Content-Type"] = "application/json"
wrk.headers["PUBLIC_BASE_URL"] = "%s"
wrk.headers["INTERNAL_BASE_URL"] = "%s"
""" % (json.dumps(body), base_url, base_url)
    ours, base = [], []
    for _ in range(REPEAT):
        base.append(wrk(ngx_url.replace("big.bin", "folder/"), ""))
        ours.append(wrk(base_url + "/norvane_rpc", list_lua))
    o, b = statistics.median(ours), statistics.median(base)
    print("list 1,000 entries (wrk -c64) ours %7.0f req/s   nginx %7.0f req/s   ratio %.2f" % (o, b, o / b))
finally:
    for p in procs:
        p.terminate()
        try:
            p.wait(20)
        except subprocess.TimeoutExpired:
            p.kill()
    shutil.rmtree(work, ignore_errors=True)
