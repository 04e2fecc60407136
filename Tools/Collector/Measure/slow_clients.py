#!/usr/bin/env python3
"""How many real uploads a vq-collector refuses while slow clients hold its connections.

  slow_clients.py COLLECTOR [--slow 16] [--byte-every 2] [--uploads 60] [--upload-every 0.5] [--reconnect]

Starts COLLECTOR (a vq-collector program) on a free loopback port with its database in memory,
opens --slow connections that each send one byte of a request header every --byte-every seconds
(with --reconnect, each opens a new connection at once when the collector closes its own), then
sends --uploads real uploads, one every --upload-every seconds, each on a connection of its own.
Prints how the uploads were answered. Everything stays on 127.0.0.1 and ends by itself.
"""

import argparse
import json
import socket
import subprocess
import threading
import time
import urllib.error
import urllib.request

PATH = "/datavane/api/v1/public/data?SessionID=S&AppID=measure&AppVersion=1&UserID=u&AppEnvironment=dev&UploadType=test"
BODY = json.dumps({"Events": [{"EventName": "Measured", "DateOffset": "+00:00:00.000"}]}).encode()


def slow_client(port, byte_every, reconnect, stop, closed_counter):
    while not stop.is_set():
        try:
            connection = socket.create_connection(("127.0.0.1", port), timeout=5)
        except OSError:
            time.sleep(0.05)
            continue
        connection.sendall(b"POST " + PATH.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ")
        try:
            while not stop.is_set():
                connection.sendall(b"a")
                if stop.wait(byte_every):
                    break
                # Anything to read means the collector answered (408) or closed the connection.
                connection.setblocking(False)
                try:
                    connection.recv(1, socket.MSG_PEEK)
                    raise ConnectionError("answered or closed")
                except BlockingIOError:
                    pass
                connection.setblocking(True)
        except OSError:
            closed_counter.append(1)
        finally:
            connection.close()
        if not reconnect:
            return


def upload(port):
    request = urllib.request.Request("http://127.0.0.1:%d%s" % (port, PATH), data=BODY, method="POST",
                                     headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=10) as answer:
            return str(answer.status)
    except urllib.error.HTTPError as error:
        return str(error.code)
    except OSError as error:
        return type(error).__name__


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("collector")
    parser.add_argument("--slow", type=int, default=16)
    parser.add_argument("--byte-every", type=float, default=2.0)
    parser.add_argument("--uploads", type=int, default=60)
    parser.add_argument("--upload-every", type=float, default=0.5)
    parser.add_argument("--reconnect", action="store_true")
    options = parser.parse_args()

    server = subprocess.Popen([options.collector, "--port", "0"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        port = int(server.stdout.readline().rsplit(":", 1)[1])
        stop = threading.Event()
        closed = []
        clients = [threading.Thread(target=slow_client, args=(port, options.byte_every, options.reconnect, stop, closed), daemon=True)
                   for _ in range(options.slow)]
        for client in clients:
            client.start()
        time.sleep(0.5)
        started = time.monotonic()
        outcomes = []
        timeline = []
        for index in range(options.uploads):
            time.sleep(max(0.0, started + index * options.upload_every - time.monotonic()))
            outcome = upload(port)
            outcomes.append(outcome)
            timeline.append((time.monotonic() - started, outcome))
        stop.set()
        failed = [entry for entry in timeline if entry[1] != "200"]
        summary = {status: outcomes.count(status) for status in sorted(set(outcomes))}
        print("%d slow connections (a byte every %.1f s%s), %d uploads over %.0f s: %d failed %s; slow connections closed by the collector: %d"
              % (options.slow, options.byte_every, ", reconnecting" if options.reconnect else "", options.uploads,
                 options.uploads * options.upload_every, len(failed), summary, len(closed)))
        if failed:
            print("failures from %.1f s to %.1f s after the slow clients connected" % (failed[0][0] + 0.5, failed[-1][0] + 0.5))
    finally:
        server.terminate()
        server.wait(timeout=30)


if __name__ == "__main__":
    main()
