"""mDNS on the wire, for the discovery timeline: a packet capture of UDP 5353
on one interface (raw socket, kernel time stamps) and a small DNS decoder that
keeps the sections apart (answer, authority, additional), which a browser's
cache treats differently."""
import socket
import struct
import time

ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4
SO_TIMESTAMPNS = 35
SO_RCVBUFFORCE = 33

TYPES = {1: "A", 12: "PTR", 16: "TXT", 28: "AAAA", 33: "SRV", 47: "NSEC", 255: "ANY"}


def capture(ifname, out_path, stop):
    """Writes every mDNS datagram seen on ifname to out_path as records
    (seconds, nanoseconds, length, bytes of the IP packet) until stop()."""
    s = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(ETH_P_ALL))
    try:
        s.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 64 << 20)
    except OSError:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 20)
    s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    s.bind((ifname, 0))
    s.settimeout(0.2)
    with open(out_path, "wb") as f:
        while not stop():
            try:
                data, anc, _, addr = s.recvmsg(65536, 64)
            except socket.timeout:
                continue
            # Loopback shows each packet twice: as sent and as received.
            if addr[2] == PACKET_OUTGOING or not is_mdns(data):
                continue
            sec, nsec = time.time_ns() // 10**9, time.time_ns() % 10**9
            for level, kind, val in anc:
                if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                    sec, nsec = struct.unpack("qq", val[:16])
            f.write(struct.pack("<qqI", sec, nsec, len(data)) + data)
            f.flush()


def is_mdns(ip):
    if len(ip) < 28:
        return False
    v = ip[0] >> 4
    if v == 4:
        hl = (ip[0] & 15) * 4
        if ip[9] != 17:
            return False
        sport, dport = struct.unpack("!HH", ip[hl:hl + 4])
    elif v == 6:
        if ip[6] != 17 or len(ip) < 48:
            return False
        sport, dport = struct.unpack("!HH", ip[40:44])
    else:
        return False
    return sport == 5353 or dport == 5353


def read_capture(path):
    """[(time in seconds, ip bytes)]"""
    out = []
    with open(path, "rb") as f:
        data = f.read()
    i = 0
    while i + 20 <= len(data):
        sec, nsec, n = struct.unpack("<qqI", data[i:i + 20])
        out.append((sec + nsec / 1e9, data[i + 20:i + 20 + n]))
        i += 20 + n
    return out


def _name(msg, off, depth=0):
    labels = []
    end = None
    while True:
        if off >= len(msg) or depth > 20:
            raise ValueError("bad name")
        n = msg[off]
        if n & 0xC0 == 0xC0:
            ptr = ((n & 0x3F) << 8) | msg[off + 1]
            if end is None:
                end = off + 2
            rest, _ = _name(msg, ptr, depth + 1)
            if rest:
                labels.append(rest)
            break
        off += 1
        if n == 0:
            break
        labels.append(msg[off:off + n].decode("utf-8", "replace"))
        off += n
    return ".".join(labels), (end if end is not None else off)


class Message:
    """One decoded mDNS message: src, sport, flags, questions and records by section."""

    def __init__(self, t, ip):
        self.t = t
        v = ip[0] >> 4
        if v == 4:
            hl = (ip[0] & 15) * 4
            self.src = socket.inet_ntop(socket.AF_INET, ip[12:16])
            self.multicast = 224 <= ip[16] <= 239
            self.sport = struct.unpack("!H", ip[hl:hl + 2])[0]
            dns = ip[hl + 8:]
        else:
            self.src = socket.inet_ntop(socket.AF_INET6, ip[8:24])
            self.multicast = ip[24] == 0xFF
            self.sport = struct.unpack("!H", ip[40:42])[0]
            dns = ip[48:]
        self.size = len(dns)
        ident, flags, qd, an, ns, ar = struct.unpack("!HHHHHH", dns[:12])
        self.response = bool(flags & 0x8000)
        self.truncated = bool(flags & 0x0200)
        self.counts = (qd, an, ns, ar)
        self.questions = []  # (name, type, qu)
        self.records = []    # (section, name, type, target) target: PTR/SRV target or address
        off = 12
        for _ in range(qd):
            name, off = _name(dns, off)
            qtype, qclass = struct.unpack("!HH", dns[off:off + 4])
            off += 4
            self.questions.append((name.lower(), TYPES.get(qtype, str(qtype)), bool(qclass & 0x8000)))
        for section, n in (("an", an), ("ns", ns), ("ar", ar)):
            for _ in range(n):
                name, off = _name(dns, off)
                rtype, rclass, ttl, rdlen = struct.unpack("!HHIH", dns[off:off + 10])
                off += 10
                rdata_off = off
                off += rdlen
                target = None
                if rtype == 12:
                    target, _ = _name(dns, rdata_off)
                    target = target.lower()
                elif rtype == 33:
                    target, _ = _name(dns, rdata_off + 6)
                    target = target.lower()
                elif rtype == 1:
                    target = socket.inet_ntop(socket.AF_INET, dns[rdata_off:rdata_off + 4])
                elif rtype == 28:
                    target = socket.inet_ntop(socket.AF_INET6, dns[rdata_off:rdata_off + 16])
                self.records.append((section, name.lower(), TYPES.get(rtype, str(rtype)), target, ttl))


def decode(capture_path):
    msgs = []
    for t, ip in read_capture(capture_path):
        try:
            msgs.append(Message(t, ip))
        except (ValueError, struct.error, IndexError):
            pass
    return msgs


if __name__ == "__main__":
    # mdns_wire.py IFNAME OUT: capture until SIGTERM (only inside scripts/netns)
    import os
    import signal
    import sys
    if os.environ.get("HM_NETNS_INSIDE") != "1":
        sys.exit("run inside scripts/netns")
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(1))
    capture(sys.argv[1], sys.argv[2], lambda: bool(stopping))
