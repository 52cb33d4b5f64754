#!/usr/bin/env python3
"""Keeps requests going through a forward proxy until told to stop, for the
reload tests: each worker holds one kept-alive connection to the proxy and
sends absolute-form GETs over it, opening a new one only when an answer
said it closes the connection (counted as a reconnect). Prints "running" once every worker has had one answer, and at the
end one JSON line {"ok": N, "failed": N, "reconnects": N, "errors": [...]}.

    reload_load.py PROXY_PORT URL STOP_FILE [--workers N] [--max-requests N]

A request fails when no answer arrives (the connection broke) or its status
is not 200. It stops
when STOP_FILE exists or after --max-requests per worker.
"""
import argparse
import http.client
import json
import os
import sys
import threading


def worker(port, url, stop_file, max_requests, totals, lock, first):
    conn = None
    done = 0
    answered = False
    while done < max_requests and not os.path.exists(stop_file):
        done += 1
        try:
            if conn is None:
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
                if answered:
                    with lock:
                        totals["reconnects"] += 1
            conn.request("GET", url)
            response = conn.getresponse()
            body = response.read()
            with lock:
                if response.status == 200:
                    totals["ok"] += 1
                else:
                    totals["failed"] += 1
                    if len(totals["errors"]) < 10:
                        totals["errors"].append("%d %s" % (response.status, body[:200].decode("latin-1")))
            if not answered:
                answered = True
                first.release()
            if response.will_close:
                conn.close()
                conn = None
        except (OSError, http.client.HTTPException) as err:
            with lock:
                totals["failed"] += 1
                if len(totals["errors"]) < 10:
                    totals["errors"].append(repr(err))
            conn = None
    if not answered:
        first.release()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("url")
    parser.add_argument("stop_file")
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--max-requests", type=int, default=100000)
    args = parser.parse_args()

    totals = {"ok": 0, "failed": 0, "reconnects": 0, "errors": []}
    lock = threading.Lock()
    first = threading.Semaphore(0)
    threads = [
        threading.Thread(target=worker, args=(args.port, args.url, args.stop_file, args.max_requests, totals, lock, first))
        for _ in range(args.workers)
    ]
    for thread in threads:
        thread.start()
    for _ in threads:
        first.acquire()
    print("running", flush=True)
    for thread in threads:
        thread.join()
    print(json.dumps(totals), flush=True)


if __name__ == "__main__":
    sys.exit(main())
