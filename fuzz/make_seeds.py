#!/usr/bin/env python3
"""Makes the seed corpora in fuzz/corpus/ (run from anywhere; it replaces what is there).

Volume label seeds are images made by xorriso, genisoimage and mkudffs, folded the way the
volume_label target reads them; drive descriptions come from vdrive and mktone (the folder
that holds them is the first argument, e.g. build/tools); the rest is written here byte by byte.
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")
BLOCK = 2048


def put(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def fresh(target):
    shutil.rmtree(os.path.join(CORPUS, target), ignore_errors=True)


# --- cue sheets: the files the target makes beside the sheet ------------------------------------
def cue_seeds():
    fresh("cue_sheet")
    put("cue_sheet", "data", 'FILE "data.bin" BINARY\n  TRACK 01 MODE1/2048\n    INDEX 01 00:00:00\n')
    put("cue_sheet", "mixed", '''CATALOG 0123456789012
TITLE "Disc"
PERFORMER "Someone"
FILE "data.bin" BINARY
  TRACK 01 MODE1/2048
    INDEX 01 00:00:00
FILE "audio.wav" WAVE
  TRACK 02 AUDIO
    TITLE "Tone"
    FLAGS DCP PRE
    ISRC ABCDE1234567
    PREGAP 00:02:00
    INDEX 01 00:00:00
  TRACK 03 AUDIO
    INDEX 00 00:00:05
    INDEX 01 00:00:07
    INDEX 02 00:00:08
    POSTGAP 00:00:10
''')
    put("cue_sheet", "raw", '''REM a comment
FILE "raw.bin" BINARY
  TRACK 01 MODE2/2352
    INDEX 00 00:00:00
    INDEX 01 00:00:02
FILE "odd.bin" BINARY
  TRACK 02 MODE1/2352
    INDEX 01 00:00:00
  TRACK 03 MODE2/2336
    INDEX 01 00:00:01
''')
    put("cue_sheet", "refused", 'FILE "mono.wav" WAVE\r\n  TRACK 01 AUDIO\r\n    INDEX 01 00:00:00\r\n'
        'FILE "empty.bin" MOTOROLA\r\n  TRACK 02 MODE1/2048\r\n    INDEX 01 00:00:00\r\n')


# --- WAV files ---------------------------------------------------------------------------------
def riff(chunks):
    body = b"WAVE" + b"".join(chunks)
    return b"RIFF" + struct.pack("<I", len(body)) + body


def chunk(cid, data, size=None):
    c = cid + struct.pack("<I", len(data) if size is None else size) + data
    return c + (b"\0" if len(data) % 2 else b"")


def wav_seeds():
    fresh("wav")
    fmt = struct.pack("<HHIIHH", 1, 2, 44100, 44100 * 4, 4, 16)
    put("wav", "cd", riff([chunk(b"fmt ", fmt), chunk(b"data", bytes(64))]))
    ext = struct.pack("<HHIIHHHHI", 0xFFFE, 2, 44100, 44100 * 4, 4, 16, 22, 16, 3) + \
        struct.pack("<H", 1) + bytes(14)
    put("wav", "extensible", riff([chunk(b"fmt ", ext), chunk(b"data", bytes(16))]))
    put("wav", "chunks", riff([chunk(b"LIST", b"INFOabc"), chunk(b"fmt ", fmt),
                               chunk(b"fact", bytes(4)), chunk(b"data", bytes(8), size=1000)]))
    mono = struct.pack("<HHIIHH", 1, 1, 22050, 22050, 1, 8)
    put("wav", "mono", riff([chunk(b"fmt ", mono), chunk(b"data", bytes(9))]))


# --- volume labels ----------------------------------------------------------------------------
def le32(b, at):
    return struct.unpack_from("<I", b, at)[0]


def fold(image):
    """The blocks the reader looks at, placed where the target's fold reads them."""
    def blk(n):
        return image[n * BLOCK:(n + 1) * BLOCK].ljust(BLOCK, b"\0")
    wanted = {}
    n = 16
    while n < 16 + 64:
        b = blk(n)
        wanted[n] = b
        if b[1:6] not in (b"CD001", b"BEA01", b"NSR02", b"NSR03", b"BOOT2", b"CDW02"):
            break
        n += 1
    anchor = blk(256)
    if struct.unpack_from("<H", anchor, 0)[0] == 2:
        wanted[256] = anchor
        # The main sequence up to its terminator (the reader stops there).
        length, loc = le32(anchor, 16), le32(anchor, 20)
        for k in range(min(length // BLOCK, 32)):
            wanted[loc + k] = blk(loc + k)
            if struct.unpack_from("<H", wanted[loc + k], 0)[0] in (0, 8):
                break
    size = len(wanted)
    while len({(b - 16) % size for b in wanted}) != len(wanted):
        size += 1
    out = bytearray(size * BLOCK)
    for b, data in wanted.items():
        at = (b - 16) % size
        out[at * BLOCK:(at + 1) * BLOCK] = data
    return bytes(out.rstrip(b"\0")) or b"\0"


def volume_seeds():
    fresh("volume_label")
    env = dict(os.environ, PATH=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")
    with tempfile.TemporaryDirectory() as tmp:
        content = os.path.join(tmp, "content")
        os.mkdir(content)
        with open(os.path.join(content, "A.TXT"), "w") as f:
            f.write("a file\n")
        img = os.path.join(tmp, "img")
        cases = {
            "joliet": f"xorriso -as mkisofs -quiet -V 'Joliet Label' -J -o {img} {content}",
            "iso": f"xorriso -as mkisofs -quiet -V 'MY_DISC' -o {img} {content}",
            "bridge": f"genisoimage -quiet -input-charset utf-8 -udf -J -V 'BRIDGE' -o {img} {content}",
            "udf": f"truncate -s 8M {img} && mkudffs --utf8 --label='Udf Label' --media-type=dvd {img} 4096 >/dev/null",
            "udf_cdr": f"truncate -s 8M {img} && mkudffs --utf8 --label='Write Once' --media-type=cdr {img} 4096 >/dev/null",
        }
        for name, command in cases.items():
            if os.path.exists(img):
                os.unlink(img)
            subprocess.run(command, shell=True, check=True, env=env)
            with open(img, "rb") as f:
                put("volume_label", name, fold(f.read()))


# --- MMC replies: first byte chooses the parser (see mmc_replies_fuzz.cpp) ---------------------
def be16(v):
    return struct.pack(">H", v)


def be32(v):
    return struct.pack(">I", v & 0xFFFFFFFF)


def mmc_seeds():
    fresh("mmc_replies")
    inquiry = bytes([5, 0x80, 0, 0x32, 31, 0, 0, 0]) + b"VENDOR  PRODUCT NAME    1.00"
    put("mmc_replies", "inquiry", bytes([0]) + inquiry)
    profiles = be16(0x0000) + bytes([0x03, 8]) + be16(0x0009) + bytes([1, 0]) + be16(0x0008) + bytes([0, 0])
    core = be16(0x0001) + bytes([0x0B, 8]) + be32(2) + bytes([1, 0, 0, 0])
    mastering = be16(0x002E) + bytes([0x0B, 4, 0x3F, 0, 0x10, 0])
    body = be16(0x0009) + profiles + core + mastering
    put("mmc_replies", "configuration", bytes([1]) + be32(len(body) + 2) + bytes(2) + body)
    toc = bytes([0, 0x14, 1, 0]) + be32(0) + bytes([0, 0x10, 2, 0]) + be32(1000) + \
        bytes([0, 0x14, 0xAA, 0]) + be32(2000)
    put("mmc_replies", "toc", bytes([2]) + be16(len(toc) + 2) + bytes([1, 2]) + toc)
    entries = b""
    for point, pm in ((0xA0, (1, 0, 0)), (0xA1, (2, 0, 0)), (0xA2, (0, 30, 0)), (1, (0, 2, 0)), (2, (0, 20, 0))):
        entries += bytes([1, 0x14, 0, point, 0, 0, 0, 0]) + bytes(pm)
    put("mmc_replies", "full_toc", bytes([3]) + be16(len(entries) + 2) + bytes([1, 1]) + entries)
    disc = be16(32) + bytes([0x0E, 1, 1, 1, 2, 0x80]) + bytes(26)
    put("mmc_replies", "disc_information", bytes([4]) + disc)
    track = be16(46) + bytes([1, 1, 0, 0x04, 0x01, 0x03]) + be32(0) + be32(0) + be32(1000) + \
        be32(0) + be32(5000) + be32(0) + bytes([0, 0]) + bytes(2) + be32(0) + be32(0) + be32(0)
    put("mmc_replies", "track_information", bytes([5]) + track)
    caps = bytearray(2 + 0x30)
    caps[0], caps[1] = 0x2A, 0x30
    caps[2], caps[3] = 0x3F, 0x37
    struct.pack_into(">H", caps, 8, 7056)
    struct.pack_into(">H", caps, 12, 2048)
    struct.pack_into(">H", caps, 30, 1)
    struct.pack_into(">HH", caps, 32, 0, 7056)
    mode = be16(6 + len(caps)) + bytes(4) + be16(0) + bytes(caps)
    put("mmc_replies", "capabilities", bytes([6]) + mode)
    put("mmc_replies", "mode_page", bytes([7, 0x05]) + be16(6 + 52) + bytes(4) + be16(0) +
        bytes([0x05, 0x32, 0x41, 0x04, 0x08]) + bytes(47))
    speeds = be32(4 + 2 * 16) + bytes(4) + \
        (bytes(4) + be32(350000) + be32(1764) + be32(1000) + be32(1764) + be32(1000)[:0]).ljust(16, b"\0") * 2
    put("mmc_replies", "write_speeds", bytes([8]) + speeds)
    perf = be32(4 + 16) + bytes(4) + be32(0) + be32(1764) + be32(350000) + be32(7056)
    put("mmc_replies", "performance", bytes([9]) + perf)
    formats = bytes(3) + bytes([16]) + be32(2295104) + bytes([2]) + bytes([0, 8, 0]) + \
        be32(2295104) + bytes([0x26 << 2]) + bytes(3)
    put("mmc_replies", "format_capacities", bytes([10]) + formats)
    put("mmc_replies", "capacity", bytes([11]) + be32(333000) + be32(2048))
    put("mmc_replies", "atip", bytes([12]) + be16(26) + bytes(2) + bytes([0x80, 0, 0, 0, 97, 26, 66, 0, 79, 59, 74, 0]) + bytes(12))
    put("mmc_replies", "sense_fixed", bytes([13, 0xF0, 0, 5, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x24, 0, 0, 0, 0, 0]))
    put("mmc_replies", "sense_descriptor", bytes([13, 0x72, 5, 0x24, 0, 0, 0, 0, 0]))
    put("mmc_replies", "profile", bytes([14, 0x00, 0x1B]))


# --- drive descriptions: made by vdrive ---------------------------------------------------------
def drive_seeds(tools):
    fresh("drive_description")
    vdrive = os.path.join(tools, "vdrive")
    with tempfile.TemporaryDirectory() as tmp:
        drives = os.path.join(tmp, "drives")
        os.mkdir(drives)
        env = dict(os.environ, DISCLIB_DRIVES=drives)

        def run(*args):
            subprocess.run(list(args), check=True, env=env, stdout=subprocess.DEVNULL)

        iso = os.path.join(tmp, "data.iso")
        with open(iso, "wb") as f:
            f.write(bytes(2048 * 20))
        wav = os.path.join(tmp, "tone.wav")
        run(os.path.join(tools, "mktone"), wav, "--freq", "440", "--seconds", "1")
        cue = os.path.join(tmp, "mixed.cue")
        with open(cue, "w") as f:
            f.write('FILE "data.iso" BINARY\n  TRACK 01 MODE1/2048\n    INDEX 01 00:00:00\n'
                    'FILE "tone.wav" WAVE\n  TRACK 02 AUDIO\n    PREGAP 00:02:00\n'
                    '    INDEX 01 00:00:00\n')
        run(vdrive, "create", "empty", "--model", "cd-writer")
        run(vdrive, "create", "blank", "--model", "dvd-writer")
        run(vdrive, "insert", "blank", "--blank", "dvd-r")
        run(vdrive, "create", "pressed", "--model", "cd-rom")
        run(vdrive, "insert", "pressed", "--cue", cue)
        run(vdrive, "create", "burned", "--model", "cd-writer", "--device-name", "CdRom3",
            "--address", "1:0:2:0")
        run(vdrive, "insert", "burned", "--blank", "cd-rw")
        run(vdrive, "burn", "burned", iso, "--mode", "tao")
        run(vdrive, "create", "dvd", "--model", "bd-writer")
        run(vdrive, "insert", "dvd", "--image", iso, "--as", "dvd-rom")
        for name in ("empty", "blank", "pressed", "burned", "dvd"):
            with open(os.path.join(drives, name, "drive.json"), "rb") as f:
                put("drive_description", name, f.read())


# --- recorder command streams (the format is described in recorder_fuzz.cpp) -----------------
OPCODES = [0x00, 0x03, 0x12, 0x1B, 0x1E, 0x25, 0x28, 0x43, 0x46, 0x4A, 0x51, 0x52, 0x5A, 0xA8,
           0xAC, 0xBB, 0xBE, 0x55, 0x2A, 0xAA, 0x35, 0x5B, 0x04, 0x23, 0x53, 0x5C, 0xA1, 0xAD,
           0xB6, 0x54, 0x5D, 0x1A, 0x15, 0x2F, 0x42, 0xA4, 0xBA, 0xB9]
CDB_LENGTH = {0: 6, 1: 10, 2: 10, 5: 12}
DRIVES = {"cd-r": 0, "cd-rw": 1, "dvd+r": 2, "dvd-r": 3, "pressed": 4, "none": 5}
RELOAD = b"\xfe"


def cmd(cdb, transfer=0, extra=b""):
    cdb = bytes(cdb)
    length = CDB_LENGTH[cdb[0] >> 5]
    cdb = cdb.ljust(length, b"\0")
    return bytes([OPCODES.index(cdb[0])]) + cdb[1:] + bytes([transfer]) + bytes(extra)


def mode_select(p2, p3, p4, p5=0, packet=None):
    extra = bytes([p2, p3, p4, p5]) + (bytes([packet]) if packet is not None else b"")
    return cmd([0x55], 0x80 | 0x03, extra)


def write10(lba, count, transfer=0):
    return cmd([0x2A, 0] + list(struct.pack(">i", lba)) + [0] + list(struct.pack(">H", count)),
               transfer)


LEAD_IN = -11634
TEXT_BLOCKS = 0xA0  # 96-byte blocks, made well-formed: the lead-in's CD-Text
RAW_BLOCKS = 0x90   # 2448-byte blocks, made well-formed: raw blocks
AUDIO_BLOCKS = 0x30  # 2352-byte blocks of zeros (silence)
RAW_WRITE = b"\xfc"  # a raw write as programs send it, up to the stop the next byte chooses


def read_track_info(track):
    return cmd([0x52, 1] + list(be32(track)) + [0, 0, 40])


def close(function, track=0):
    return cmd([0x5B, 0, function, 0] + list(be16(track)))


IDENTIFY = (cmd([0x12, 0, 0, 0, 96]) + cmd([0x46, 2, 0, 0, 0, 0, 0, 0x10, 0]) +
            cmd([0x00]) + cmd([0x51, 0, 0, 0, 0, 0, 0, 0, 34]) +
            cmd([0x5A, 0, 0x2A, 0, 0, 0, 0, 0, 0xFF]))
TOC = (cmd([0x43, 0, 0, 0, 0, 0, 0, 0x03, 0x24]) + cmd([0x43, 2, 2, 0, 0, 0, 1, 0x03, 0x24]) +
       cmd([0x43, 2, 1, 0, 0, 0, 0, 0, 12]))


def recorder_seeds():
    fresh("recorder")
    tao = IDENTIFY + mode_select(0x41, 0xC4, 8) + read_track_info(0xFF)
    for lba in range(0, 320, 32):
        tao += write10(lba, 32)
    tao += cmd([0x35]) + close(1, 1) + close(2) + TOC + cmd([0x28, 0, 0, 0, 0, 0, 0, 0, 16])
    tao += RELOAD + TOC + read_track_info(1)
    put("recorder", "cd_r_tao", bytes([DRIVES["cd-r"]]) + tao)

    sao = IDENTIFY + cmd([0x43, 0, 4, 0, 0, 0, 0, 0, 28]) + mode_select(0x42, 0xC0, 8) + \
        cmd([0x5D], 0x83, bytes([0, 0, 0]))
    for lba in range(-150, 300, 50):
        sao += write10(lba, 50)
    sao += cmd([0x35]) + RELOAD + TOC
    put("recorder", "cd_rw_sao", bytes([DRIVES["cd-rw"]]) + sao + cmd([0xA1, 0x11]))

    # A cue-sheet write with the lead-in's CD-Text takes 11484 lead-in blocks: as a seed its
    # offspring would take most of the run's time, so only its first WRITE is one.
    text = mode_select(0x42, 0xC0, 8) + cmd([0x5D], 0x83, bytes([1, 0, 0])) + \
        write10(LEAD_IN, 64, TEXT_BLOCKS) + write10(LEAD_IN + 64, 64, TEXT_BLOCKS)
    put("recorder", "cd_r_sao_cd_text", bytes([DRIVES["cd-r"]]) + text)

    raw = mode_select(0x43, 0x04, 3)
    for lba in range(LEAD_IN, LEAD_IN + 400, 40):
        raw += write10(lba, 40, RAW_BLOCKS)
    put("recorder", "cd_rw_raw_lead_in", bytes([DRIVES["cd-rw"]]) + raw + cmd([0x35]))

    # A whole raw write as programs send it (0xFC, up to the lead-out's end, a next session
    # allowed), the session written by the flush; and one stopped in the pregap that the
    # input's own raw blocks continue.
    whole = RAW_WRITE + bytes([0x80 | 6]) + cmd([0x35]) + RELOAD + TOC + \
        cmd([0x51, 0, 0, 0, 0, 0, 0, 0, 34]) + cmd([0x28, 0, 0, 0, 0, 0, 0, 0, 16])
    put("recorder", "cd_r_raw_whole", bytes([DRIVES["cd-r"]]) + whole)
    pregap = RAW_WRITE + bytes([1])
    for lba in range(-75, 75, 50):
        pregap += write10(lba, 50, RAW_BLOCKS)
    put("recorder", "cd_rw_raw_pregap", bytes([DRIVES["cd-rw"]]) + pregap + cmd([0x35]))

    # Audio Track-At-Once: two tracks of raw 2352-byte blocks, the second after its pregap.
    audio = IDENTIFY + mode_select(0x41, 0xC0, 0) + read_track_info(0xFF)
    for lba in range(0, 300, 50):
        audio += write10(lba, 50, AUDIO_BLOCKS)
    audio += cmd([0x35]) + read_track_info(0xFF)
    for lba in range(450, 750, 50):
        audio += write10(lba, 50, AUDIO_BLOCKS)
    audio += cmd([0x35]) + close(2) + TOC + cmd([0xBE, 4, 0, 0, 1, 0xC2, 0, 0, 1, 0x10])
    put("recorder", "cd_r_audio_tao", bytes([DRIVES["cd-r"]]) + audio)

    plus = IDENTIFY + mode_select(0x40, 0x05, 8) + read_track_info(1)
    for lba in range(0, 64, 16):
        plus += write10(lba, 16)
    plus += close(1, 1) + close(6) + cmd([0x23, 0, 0, 0, 0, 0, 0, 0, 0xFC]) + \
        cmd([0xAD, 0, 0, 0, 0, 0, 0, 0x11, 0, 0xFF]) + RELOAD + TOC
    put("recorder", "dvd_plus_r", bytes([DRIVES["dvd+r"]]) + plus)

    dash = IDENTIFY + mode_select(0x60, 0x25, 8, 16, 16) + read_track_info(1)
    for lba in range(0, 64, 16):
        dash += write10(lba, 16)
    dash += cmd([0x35]) + close(1, 1) + close(2) + cmd([0xB6], 0x83, bytes(7)) + RELOAD + TOC
    put("recorder", "dvd_r_packets", bytes([DRIVES["dvd-r"]]) + dash)
    dao = mode_select(0x42, 0x05, 8) + cmd([0x53, 0, 0, 0, 0] + list(be32(64))[0:4])
    for lba in range(0, 64, 32):
        dao += write10(lba, 32)
    put("recorder", "dvd_r_dao", bytes([DRIVES["dvd-r"]]) + dao + cmd([0x35]) + RELOAD + TOC)

    pressed = IDENTIFY + TOC + cmd([0x25]) + read_track_info(2) + \
        cmd([0x28, 0, 0, 0, 0, 16, 0, 0, 2]) + \
        cmd([0xBE, 4, 0, 0, 0x01, 0xC2, 0, 0, 2, 0xF8, 2]) + \
        cmd([0xBE, 8, 0, 0, 0, 10, 0, 0, 1, 0xF8, 0]) + \
        cmd([0xAC, 0, 0, 0, 0, 0, 0, 0, 0, 4, 3]) + cmd([0xBB, 0, 0xFF, 0xFF, 0xFF, 0xFF]) + \
        cmd([0x1E, 0, 0, 0, 1]) + cmd([0x1B, 0, 0, 0, 2]) + cmd([0x1E, 0, 0, 0, 0]) + \
        cmd([0x1B, 0, 0, 0, 2]) + cmd([0x03, 0, 0, 0, 18]) + cmd([0x1B, 0, 0, 0, 3]) + \
        cmd([0x5C, 0, 0, 0, 0, 0, 0, 0, 12]) + write10(0, 1)
    put("recorder", "pressed_reads", bytes([DRIVES["pressed"]]) + pressed)

    empty = cmd([0x00]) + cmd([0x03, 0, 0, 0, 18]) + cmd([0x4A, 1, 0, 0, 0x10, 0, 0, 0, 8]) + \
        IDENTIFY + TOC + cmd([0x1B, 0, 0, 0, 3]) + b"\xfd\xff" + bytes(6)
    put("recorder", "no_disc", bytes([DRIVES["none"]]) + empty)


if __name__ == "__main__":
    cue_seeds()
    wav_seeds()
    volume_seeds()
    mmc_seeds()
    recorder_seeds()
    if len(sys.argv) > 1:
        drive_seeds(sys.argv[1])
    else:
        print("no tools folder given (build/tools, with vdrive and mktone): "
              "drive description seeds left as they are", file=sys.stderr)
