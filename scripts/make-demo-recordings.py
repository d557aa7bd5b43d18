#!/usr/bin/env python3
"""Writes the demo recordings of helper/FileImport: three consecutive ten-second recordings of a
lathe at 100 Hz (spindle speed, spindle temperature, vibration and machine state) in the format
the file import source replays. Deterministic: the same files on every run."""

import math
import pathlib
import random

FOLDER = pathlib.Path(__file__).resolve().parent.parent / "helper" / "FileImport"
RATE = 100
SECONDS = 10
MACHINE = "Lathe07"
DATE = "2024-06-12"
START = (8, 15, 0)

HEADER = [
    "Date;" + f"{DATE};" * 4,
    "Axis;S;S;Z;-;",
    "Key;SpindleSpeed;SpindleTemperature;VibrationZ;MachineState;",
    "Unit;rpm;degC;mm/s;-;",
    "Name;Spindle speed;Spindle temperature;Vibration velocity Z;Machine state;",
    "Type;int;double;double;string;",
    "Description;Actual spindle speed;Spindle bearing temperature;"
    "RMS vibration velocity at the spindle head;Operating state of the machine;",
    "Source;PLC;PT100;Accelerometer;PLC;",
]


def start_up(t):
    if t < 1.0:
        return 0.0, "IDLE"
    if t < 4.0:
        return 12000.0 * (t - 1.0) / 3.0, "RAMP_UP"
    return 12000.0, "RUNNING"


def cutting(t):
    # Two passes with the load pulling the speed down a little.
    load = 1.0 if 1.5 <= t < 4.5 or 6.0 <= t < 9.0 else 0.0
    return 12000.0 - 220.0 * load, "CUTTING" if load else "RUNNING"


def shut_down(t):
    if t < 3.0:
        return 11780.0, "CUTTING"
    if t < 6.0:
        return 11780.0 * (6.0 - t) / 3.0, "RAMP_DOWN"
    return 0.0, "STOPPED"


def write(index, profile, temperature_start, temperature_slope, rng):
    hours, minutes, seconds = START
    name = f"{MACHINE}_{DATE} {hours:02d}.{minutes:02d}.{seconds + index * SECONDS:02d}.000_run.csv"
    lines = list(HEADER)
    for n in range(RATE * SECONDS):
        t = n / RATE
        speed, state = profile(t)
        speed = max(0.0, speed + (rng.gauss(0.0, 4.0) if speed > 0 else 0.0))
        temperature = temperature_start + temperature_slope * t + rng.gauss(0.0, 0.03)
        cut = 1.6 if state == "CUTTING" else 0.0
        vibration = (0.05 + speed / 12000.0 * (0.6 + cut) * (1.0 + 0.15 * math.sin(2 * math.pi * 3 * t))
                     + abs(rng.gauss(0.0, 0.04)))
        lines.append(f"{t:.2f};{round(speed)};{temperature:.2f};{vibration:.3f};{state};")
    (FOLDER / name).write_text("\n".join(lines) + "\n")


def main():
    FOLDER.mkdir(parents=True, exist_ok=True)
    rng = random.Random(7)
    write(0, start_up, 36.20, 0.12, rng)
    write(1, cutting, 37.40, 0.18, rng)
    write(2, shut_down, 39.20, -0.05, rng)


if __name__ == "__main__":
    main()
