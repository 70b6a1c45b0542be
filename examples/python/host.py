#!/usr/bin/env python3
"""A minimal host in Python, standard library only: starts the helper, streams a raw PCM
file (16 kHz mono 16-bit little-endian) in 100 ms chunks and prints the partials and the
final transcript.

    python3 host.py AUDIO.pcm TolvanLocalASR --model-dir DIR --model-id ID
"""
import base64
import json
import subprocess
import sys
import threading


def main():
    if len(sys.argv) < 3:
        sys.exit("usage: host.py AUDIO.pcm HELPER [HELPER OPTIONS...]")
    audio = open(sys.argv[1], "rb").read()
    helper = subprocess.Popen(sys.argv[2:], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True, encoding="utf-8")

    def send(command):
        helper.stdin.write(json.dumps(command) + "\n")
        helper.stdin.flush()

    def send_audio():
        # From a thread of its own, so that reading events never waits on writing.
        send({"t": "begin", "sid": "s1"})
        for at in range(0, len(audio), 3200):  # 3200 bytes: 100 ms
            send({"t": "audio", "sid": "s1",
                  "pcm": base64.b64encode(audio[at:at + 3200]).decode("ascii")})
        send({"t": "finish", "sid": "s1"})

    for line in helper.stdout:
        event = json.loads(line)
        if event["t"] == "fatal":
            sys.exit("helper: " + event["message"])
        if event["t"] == "ready":
            threading.Thread(target=send_audio, daemon=True).start()
        if event["t"] == "partial":
            print("partial:", event["text"], flush=True)
        if event["t"] == "final":
            print("final:", event["text"], flush=True)
            helper.stdin.close()
            return helper.wait()
    sys.exit("the helper exited with code %d" % helper.wait())


if __name__ == "__main__":
    sys.exit(main())
