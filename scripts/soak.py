#!/usr/bin/env python3
"""Soak test of the helper: drives one TolvanLocalASR process with random sessions for a
while and checks what it says, and that its memory stays flat. Standard library only;
scripts/soak builds the helper and a model and runs this.

    soak.py --seconds S --helper BIN --model-dir DIR --config FILE [--speech WAV]

Each session begins, sends audio in chunks of random size (silence, quiet noise,
speech-like tones and, with --speech, a spoken sample) faster than real time, and then
finishes, is cancelled, is cancelled and finished (which must answer "no such session"),
or is replaced by the next session's begin. Bad lines (not JSON, unknown types, wrong
field types, bad base64, deep nesting, NUL bytes, invalid UTF-8) and pings are mixed in.

Checks, any failure of which ends the run with exit code 1 and a message:
  - every event is one JSON object; the first is ready;
  - events of a session never come after events of a later session, and a finish's
    final (or error) comes before any event of a later session, within --stall seconds;
  - the committed text (a partial's first `fixed` characters) only ever grows: every
    partial and the final begin with the committed text before them;
  - a final's audioMs is the audio the session was sent; every ping gets a pong;
  - the helper stays alive, and exits with code 0 when its input closes;
  - memory: the helper's resident size (VmRSS) is sampled every --sample seconds; the
    largest sample of the run's second half may exceed the largest of its first quarter
    by at most --rss-growth MB. The first quarter takes in the warm-up (allocator pools,
    the longest decodes); a leak keeps climbing after it.
The texts are ASCII (the model says one ASCII sentence), so characters are code points.
"""
import argparse
import base64
import json
import math
import os
import random
import struct
import subprocess
import sys
import threading
import time
import wave

RATE = 16000
MODEL_ID = "test/Qwen3-ASR-0.6B-4bit"


class SoakFailure(Exception):
    """A check failed; the message says which and how."""


class Session:
    """One session as the driver sent it: how it ends and what was seen of it."""

    def __init__(self, index):
        self.index = index
        self.sid = "soak-%d" % index
        self.samples = 0        # valid audio sent
        self.expect = None      # "final" or "error" once a finish is sent
        self.finish_time = None
        self.ended = False      # its final or error arrived
        self.committed = ""     # the text its partials committed


class Checker:
    """Reads the helper's events on a thread of its own and checks them against the
    sessions the driver registers; the first failure is kept in `failure`."""

    def __init__(self, stdout):
        self.lock = threading.Lock()
        self.sessions = {}      # sid -> Session
        self.order = []         # sessions in the order they began
        self.current = 0        # index of the latest session with events
        self.ready = threading.Event()
        self.pongs = 0
        self.failure = None
        self.eof = threading.Event()
        self.counts = {"partial": 0, "final": 0, "error": 0}
        self.thread = threading.Thread(target=self._read, args=(stdout,), daemon=True)
        self.thread.start()

    def register(self, session):
        with self.lock:
            self.sessions[session.sid] = session
            self.order.append(session)

    def fail(self, message):
        with self.lock:
            if self.failure is None:
                self.failure = message

    def _read(self, stdout):
        try:
            for line in stdout:
                self._check(line.decode("utf-8", "replace"))
        except SoakFailure as e:
            self.fail(str(e))
        finally:
            self.eof.set()

    def _check(self, line):
        try:
            event = json.loads(line)
        except ValueError:
            raise SoakFailure("the helper wrote a line that is not JSON: %r" % line[:200])
        if not isinstance(event, dict) or not isinstance(event.get("t"), str):
            raise SoakFailure("the helper wrote an event without a type: %r" % line[:200])
        kind = event["t"]
        if not self.ready.is_set():
            if kind != "ready":
                raise SoakFailure("the first event is %r, not ready: %s" % (kind, line.strip()))
            self.ready.set()
            return
        if kind == "pong":
            with self.lock:
                self.pongs += 1
            return
        if kind not in self.counts:
            raise SoakFailure("unexpected event: %s" % line.strip())
        with self.lock:
            session = self.sessions.get(event.get("sid"))
            if session is None:
                raise SoakFailure("event for a session never begun: %s" % line.strip())
            self._check_order(session, line)
            self.counts[kind] += 1
            if kind == "partial":
                self._check_partial(session, event)
            elif kind == "final":
                self._check_final(session, event)
            else:
                self._check_error(session, event)

    def _check_order(self, session, line):
        if session.ended:
            raise SoakFailure("event after the end of %s: %s" % (session.sid, line.strip()))
        if session.index < self.current:
            raise SoakFailure("event of %s after events of the later soak-%d: %s"
                              % (session.sid, self.current, line.strip()))
        for earlier in self.order[self.current:session.index]:
            if earlier.expect and not earlier.ended:
                raise SoakFailure("%s was finished but its %s did not come before events "
                                  "of %s: %s" % (earlier.sid, earlier.expect, session.sid,
                                                 line.strip()))
        self.current = session.index

    @staticmethod
    def _text(session, event):
        text = event.get("text")
        if not isinstance(text, str) or not text.isascii():
            raise SoakFailure("%s: text is not an ASCII string: %r" % (session.sid, event))
        if not text.startswith(session.committed):
            raise SoakFailure("%s: the committed text %r changed: the %s says %r"
                              % (session.sid, session.committed, event["t"], text))
        return text

    def _check_partial(self, session, event):
        text = self._text(session, event)
        fixed = event.get("fixed")
        if not isinstance(fixed, int) or not 0 <= fixed <= len(text):
            raise SoakFailure("%s: fixed %r is not within the text %r" % (session.sid, fixed, text))
        if fixed < len(session.committed):
            raise SoakFailure("%s: fixed shrank from %d to %d (%r)"
                              % (session.sid, len(session.committed), fixed, text))
        session.committed = text[:fixed]

    def _check_final(self, session, event):
        self._text(session, event)
        if session.expect != "final":
            raise SoakFailure("final for %s, which was not finished: %r" % (session.sid, event))
        want_ms = session.samples * 1000 // RATE
        if not isinstance(event.get("audioMs"), int) or abs(event["audioMs"] - want_ms) > 1:
            raise SoakFailure("%s: audioMs is %r, but %d ms of audio were sent"
                              % (session.sid, event.get("audioMs"), want_ms))
        session.ended = True

    def _check_error(self, session, event):
        if session.expect != "error" or event.get("message") != "no such session":
            raise SoakFailure("unexpected error for %s: %r" % (session.sid, event))
        session.ended = True

    def stalled(self, now, limit):
        """The first finished session whose end has not come within `limit` seconds."""
        with self.lock:
            for session in self.order:
                if session.expect and not session.ended and now - session.finish_time > limit:
                    return session
        return None

    def outstanding(self):
        with self.lock:
            return [s for s in self.order if s.expect and not s.ended]


class AudioPool:
    """Random stretches of 16 kHz 16-bit PCM: silence, quiet noise, speech-like tones and
    an optional spoken sample, made once at start."""

    def __init__(self, rng, speech_path):
        self.rng = rng
        self.kinds = {
            "silence": bytes(2 * RATE),
            "quiet noise": pcm([rng.gauss(0, 8) for _ in range(2 * RATE)]),
            "tones": pcm(speechlike(rng, 20)),
        }
        if speech_path:
            self.kinds["speech"] = read_wav(speech_path)

    def stretch(self, seconds):
        """`seconds` of audio (at least one sample) of a random kind."""
        kind = self.rng.choice(sorted(self.kinds))
        source = self.kinds[kind]
        n = max(1, int(seconds * RATE)) * 2
        out = bytearray()
        while len(out) < n:
            start = self.rng.randrange(0, len(source) // 2) * 2
            out += source[start:start + n - len(out)]
        return bytes(out)


def pcm(values):
    return struct.pack("<%dh" % len(values), *(max(-32768, min(32767, int(v))) for v in values))


def speechlike(rng, seconds):
    """Voiced syllables: a wandering pitch with a few harmonics under a 4-6 Hz envelope,
    over a little breath noise."""
    out = []
    phase = 0.0
    pitch = 140.0
    for i in range(seconds * RATE):
        t = i / RATE
        if i % 800 == 0:
            pitch = min(260.0, max(90.0, pitch + rng.uniform(-15, 15)))
        phase += 2 * math.pi * pitch / RATE
        voice = math.sin(phase) + 0.5 * math.sin(2 * phase) + 0.3 * math.sin(3 * phase)
        envelope = max(0.0, math.sin(2 * math.pi * 5 * t)) ** 2
        out.append(6000 * envelope * voice + rng.gauss(0, 200))
    return out


def read_wav(path):
    with wave.open(path, "rb") as w:
        if (w.getframerate(), w.getnchannels(), w.getsampwidth()) != (RATE, 1, 2):
            raise SystemExit("soak: %s must be 16 kHz mono 16-bit PCM" % path)
        return w.readframes(w.getnframes())


def bad_lines(sid):
    """Lines the helper must reject or ignore without any effect on the session."""
    return [
        b'{"t":"audio","sid":"' + sid + b'","pcm":"AAAA"',       # unterminated JSON
        b"not json at all",
        b'{"t":"bogus","sid":"' + sid + b'"}',                    # unknown type
        b'{"t":"audio","sid":"' + sid + b'","pcm":"!!!!"}',      # bad base64: no audio
        b'{"t":"audio","sid":"' + sid + b'","pcm":"AAA"}',       # bad base64 length
        b'{"t":"audio","sid":"' + sid + b'","pcm":12}',          # wrong type
        b'{"t":"begin","sid":5}',                                 # wrong type: no begin
        b'{"t":"audio","sid":"elsewhere","pcm":"AAAA"}',         # matches no session
        b'{"t":"cancel","sid":"elsewhere"}',                     # matches no session
        b"[" * 100000 + b"]" * 100000,                            # nests too deep
        b'{"t":"ping","x":"\x00"}',                               # raw NUL
        b'{"t":"bogus","x":"\xff\xfe"}',                          # invalid UTF-8
    ]


class Driver:
    """Writes commands to the helper and keeps the tally of what it sent."""

    def __init__(self, args, helper, checker, rng):
        self.helper = helper
        self.checker = checker
        self.rng = rng
        self.pool = AudioPool(rng, args.speech)
        self.pings = 0
        self.ends = {"finish": 0, "cancel": 0, "cancel+finish": 0, "replace": 0}
        self.next_index = 0

    def send(self, line):
        self.helper.stdin.write(line + b"\n")
        self.helper.stdin.flush()

    def send_json(self, command):
        self.send(json.dumps(command).encode())

    def session(self):
        """Runs one random session up to its end."""
        s = Session(self.next_index)
        self.next_index += 1
        self.checker.register(s)
        self.send_json({"t": "begin", "sid": s.sid, "latin": "English"})
        speed = self.rng.choice([2, 4, 8, 20])  # times real time
        audio = b"".join(self.pool.stretch(self.rng.uniform(0.2, 4))
                         for _ in range(self.rng.randint(0, 6)))
        at = 0
        while at < len(audio):
            size = self.rng.randint(80, 16000) * 2   # 5 ms to 1 s
            chunk = audio[at:at + size]
            at += size
            self.send_json({"t": "audio", "sid": s.sid,
                            "pcm": base64.b64encode(chunk).decode("ascii")})
            s.samples += len(chunk) // 2
            if self.rng.random() < 0.05:
                self.send(self.rng.choice(bad_lines(s.sid.encode())))
            if self.rng.random() < 0.02:
                self.send_json({"t": "ping"})
                self.pings += 1
            time.sleep(len(chunk) / 2 / RATE / speed)
        end = self.rng.choices(list(self.ends), weights=[70, 12, 6, 12])[0]
        self.ends[end] += 1
        if end in ("cancel", "cancel+finish"):
            self.send_json({"t": "cancel", "sid": s.sid})
        if end in ("finish", "cancel+finish"):
            with self.checker.lock:
                s.expect = "final" if end == "finish" else "error"
                s.finish_time = time.monotonic()
            self.send_json({"t": "finish", "sid": s.sid})
        # "replace": the next session's begin replaces this one.


class Memory:
    """Samples the resident size of process `pid` every `every` seconds."""

    def __init__(self, pid, every):
        self.pid = pid
        self.every = every
        self.restart()

    def restart(self):
        """Starts the clock and the samples afresh."""
        self.start = time.monotonic()
        self.samples = []   # (seconds since start, MB)
        self.next = self.start

    def sample_if_due(self, now):
        if now < self.next:
            return
        self.next += self.every
        try:
            with open("/proc/%d/status" % self.pid) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        self.samples.append((now - self.start, int(line.split()[1]) / 1024))
        except OSError:
            pass  # the helper is gone; the checker reports that

    def latest(self):
        return self.samples[-1][1] if self.samples else 0.0

    def curve(self, rows=24):
        """Rows (end of the stretch in seconds, largest MB in it) over the run."""
        if not self.samples:
            return []
        span = self.samples[-1][0] or 1.0
        buckets = {}
        for t, mb in self.samples:
            b = min(rows - 1, int(t / span * rows))
            buckets[b] = max(buckets.get(b, 0.0), mb)
        return [((b + 1) * span / rows, mb) for b, mb in sorted(buckets.items())]

    def growth(self):
        """How many MB the largest sample of the second half exceeds the largest of the
        first quarter by, and the two maxima."""
        span = self.samples[-1][0]
        early = max(mb for t, mb in self.samples if t <= span / 4)
        late = max(mb for t, mb in self.samples if t >= span / 2)
        return late - early, early, late


def log(message):
    print("[soak] " + message, flush=True)


def run(args):
    rng = random.Random(args.seed)
    with open(args.helper_log, "wb") as helper_log:
        helper = subprocess.Popen(
            [args.helper, "--model-dir", args.model_dir, "--model-id", MODEL_ID,
             "--config", args.config, "--commit-after", str(args.commit_after)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=helper_log)
    checker = Checker(helper.stdout)
    driver = Driver(args, helper, checker, rng)
    memory = Memory(helper.pid, args.sample)
    try:
        drive(args, helper, checker, driver, memory, rng)
        failure = None
    except SoakFailure as e:
        failure = str(e)
    except BrokenPipeError:
        time.sleep(1)
        failure = checker.failure or ("the helper stopped reading its input (exit code %s)"
                                      % helper.poll())
    finally:
        if helper.poll() is None:
            helper.kill()
            helper.wait()

    log("sessions: %d (%s); events: %s; pings: %d"
        % (driver.next_index, ", ".join("%s %d" % kv for kv in driver.ends.items()),
           ", ".join("%s %d" % kv for kv in checker.counts.items()), driver.pings))
    if memory.samples:
        log("memory curve (end of stretch, largest VmRSS):")
    for t, mb in memory.curve():
        log("  %7.1f s  %7.1f MB" % (t, mb))
    if failure is None and len(memory.samples) >= 4:
        grew, early, late = memory.growth()
        log("largest RSS: first quarter %.1f MB, second half %.1f MB (bound: +%.0f MB)"
            % (early, late, args.rss_growth))
        if grew > args.rss_growth:
            failure = ("the helper's memory grew: its largest RSS in the second half, %.1f MB, "
                       "exceeds the first quarter's %.1f MB by %.1f MB (more than %.0f MB)"
                       % (late, early, grew, args.rss_growth))
    if failure:
        log("FAILED: " + failure)
        log("the helper's standard error is in " + args.helper_log)
        return 1
    log("passed")
    return 0


def drive(args, helper, checker, driver, memory, rng):
    """Waits for ready, runs sessions for args.seconds, waits for the last finals, closes
    the helper's input and waits for its exit. Raises SoakFailure."""
    give_up = time.monotonic() + 60
    while not checker.ready.is_set():
        if checker.failure:
            raise SoakFailure(checker.failure)
        if checker.eof.is_set():
            time.sleep(0.5)  # let it exit
            raise SoakFailure("the helper ended before saying ready (exit code %s)" % helper.poll())
        if time.monotonic() > give_up:
            raise SoakFailure("the helper did not say ready within 60 s")
        time.sleep(0.05)
    memory.restart()
    stop = threading.Event()

    def watch():
        # Samples memory, reports progress and spots stalls while the driver writes.
        last_report = time.monotonic()
        while not stop.wait(0.2):
            now = time.monotonic()
            memory.sample_if_due(now)
            stalled = checker.stalled(now, args.stall)
            if stalled:
                checker.fail("no %s for %s within %.0f s of its finish"
                             % (stalled.expect, stalled.sid, args.stall))
            if checker.eof.is_set():
                checker.fail("the helper closed its output unexpectedly (exit code %s)"
                             % helper.poll())
            if now - last_report >= 60:
                last_report = now
                log("%4.0f s: %d sessions, %d partials, %d finals, RSS %.1f MB"
                    % (now - memory.start, driver.next_index, checker.counts["partial"],
                       checker.counts["final"], memory.latest()))

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    try:
        deadline = time.monotonic() + args.seconds
        while time.monotonic() < deadline and checker.failure is None:
            driver.session()
            if rng.random() < 0.1:
                time.sleep(rng.uniform(0, 1))
        wait_until = time.monotonic() + args.stall
        while checker.outstanding() and checker.failure is None and time.monotonic() < wait_until:
            time.sleep(0.1)
    finally:
        stop.set()
        watcher.join()
    if checker.failure:
        raise SoakFailure(checker.failure)
    if checker.outstanding():
        raise SoakFailure("no end event for %s" % checker.outstanding()[0].sid)
    if checker.pongs != driver.pings:
        raise SoakFailure("%d pings were sent but %d pongs came" % (driver.pings, checker.pongs))
    helper.stdin.close()
    try:
        code = helper.wait(30)
    except subprocess.TimeoutExpired:
        raise SoakFailure("the helper did not exit within 30 s of its input closing")
    checker.thread.join()
    if checker.failure:
        raise SoakFailure(checker.failure)
    if code != 0:
        raise SoakFailure("the helper exited with code %d when its input closed" % code)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--seconds", type=float, default=3600, help="how long to drive sessions")
    p.add_argument("--helper", required=True, help="the TolvanLocalASR program")
    p.add_argument("--model-dir", required=True, help="a model made by qwen3-asr make-model --say")
    p.add_argument("--config", required=True, help="the model's config.json")
    p.add_argument("--speech", help="a 16 kHz mono 16-bit WAV sample to mix in")
    p.add_argument("--helper-log", default=os.devnull, help="where the helper's stderr goes")
    p.add_argument("--commit-after", type=float, default=4, help="the helper's --commit-after")
    p.add_argument("--sample", type=float, default=2, help="seconds between RSS samples")
    p.add_argument("--rss-growth", type=float, default=16, help="MB the RSS may grow by")
    p.add_argument("--stall", type=float, default=60, help="seconds a finish may wait")
    p.add_argument("--seed", type=int, default=None, help="random seed (default: the time)")
    args = p.parse_args()
    if args.seed is None:
        args.seed = int(time.time())
    log("seed %d, %.0f s, helper %s" % (args.seed, args.seconds, args.helper))
    return run(args)


if __name__ == "__main__":
    sys.exit(main())
