#!/usr/bin/env python3
"""Holds connections open against a server, for the server-core benchmark.

  hold_connections.py PORT attack SLOW IDLE   SLOW clients send a request head one line a second
                                              (reconnecting when closed); IDLE connections send
                                              nothing.
  hold_connections.py PORT wait N PATH        N connections each send GET PATH and wait.

Prints READY once everything is connected; runs until standard input closes.
"""
import socket
import sys
import threading
import time

port, mode = int(sys.argv[1]), sys.argv[2]
held = []


def connect():
    s = socket.create_connection(("127.0.0.1", port))
    held.append(s)
    return s


def slow_client():
    while True:
        try:
            s = connect()
            s.sendall(b"GET /static/app.css HTTP/1.1\r\n")
            while True:
                time.sleep(1)
                s.sendall(b"X-Slow: yes\r\n")
        except OSError:
            time.sleep(0.05)


if mode == "attack":
    slow, idle = int(sys.argv[3]), int(sys.argv[4])
    for _ in range(idle):
        connect()
    for _ in range(slow):
        threading.Thread(target=slow_client, daemon=True).start()
else:
    count, path = int(sys.argv[3]), sys.argv[4]
    for _ in range(count):
        connect().sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % path).encode())
print("READY", flush=True)
sys.stdin.read()
