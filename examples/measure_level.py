"""What sets the level of the main job's records: one parameter changed at a time.

    PYTHONPATH=build/python /usr/bin/python3 examples/measure_level.py [--gmpe DIR] [--workers N]

Runs the main job's earthquake (scenario.py) at its 36 stations with their seeds, recorded
as examples/run_scenario.py records them (120 s at 0.01 s), then the same with one
parameter changed, and prints for each change the median over the stations of the ratio
of its peak ground acceleration, and of its 5 %-damped pseudo-spectral acceleration at
0.2 s, to the main job's. Both are RotD50 values of the two horizontal components: the
median, over rotation angles from 0 to 179 degrees, of the peak of the rotated component.
"near" are the 21 stations within 20 km of the rupture (closest subfault centre), "far"
the 15 beyond. A change of fault (dip, size) places the stations anew at the same
distances from the new rupture, with the same seeds.

With --gmpe DIR, DIR holding `bssa14.py` (the NGA-West2 ground-motion model of Boore,
Stewart, Seyhan and Atkinson, 2014, as a function `bssa14(mag, rjb_km, vs30, mechanism,
imt) -> (median_g, sigma_ln)`), the script first compares the main job with that model
by Joyner-Boore distance, and the table gains the model's own ratio for the changes of
magnitude and mechanism. Without it the script needs nothing beyond NumPy and the module.
"""

from __future__ import annotations

import argparse
import dataclasses
import importlib
import math
import os
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import _orvinta as orv  # noqa: E402

import run_scenario  # noqa: E402
import scenario  # noqa: E402

PERIOD_S = 0.2  # the oscillator period of the spectral acceleration
DAMPING = 0.05
NEAR_KM = 20.0  # near and far stations, by distance to the closest subfault centre
G_CM_S2 = 980.665
VS30_M_S = 1500.0  # the upper end of BSSA14's range; the crust's top layer is 1800 m/s rock
RJB_BINS_KM = ((0.0, 10.0), (10.0, 30.0), (30.0, 60.0), (60.0, 100.0))


# Response spectrum ------------------------------------------------------------------------

def oscillator_step(period_s: float, damping: float, dt: float) -> np.ndarray:
    """The exact one-step map of a damped oscillator driven by a ground acceleration that is
    linear over each step: (x, v) at the step's end = map @ (x, v, a, s) at its start, with x
    the displacement relative to the ground, v its rate, a the ground acceleration and s its
    slope over the step (a_next - a) / dt. Units: those of the record, times s^2 for x.

    x'' + 2 damping w x' + w^2 x = -(a + s t), with a' = s and s' = 0, is the linear system
    y' = K y in y = (x, v, a, s); the map is the top two rows of exp(K dt), summed here as a
    Taylor series of K dt / 2^m (small enough for 30 terms) squared back m times."""
    w = 2.0 * math.pi / period_s
    k = np.zeros((4, 4))
    k[0, 1] = 1.0
    k[1, 0], k[1, 1], k[1, 2] = -w * w, -2.0 * damping * w, -1.0
    k[2, 3] = 1.0
    k *= dt
    halvings = max(0, math.ceil(math.log2(max(np.abs(k).sum(axis=1).max(), 1e-300))) + 1)
    k /= 2.0**halvings
    term, total = np.eye(4), np.eye(4)
    for n in range(1, 30):
        term = term @ k / n
        total = total + term
    for _ in range(halvings):
        total = total @ total
    return total[:2]


def relative_displacement(records: np.ndarray, period_s: float, dt: float) -> np.ndarray:
    """Displacement histories of oscillators at rest at the first sample, one per record
    (the last axis is time), in float64."""
    step = oscillator_step(period_s, DAMPING, dt)
    acc = np.asarray(records, dtype=np.float64)
    slope = np.diff(acc, axis=-1) / dt
    x = np.zeros(acc.shape[:-1])
    v = np.zeros(acc.shape[:-1])
    out = np.zeros(acc.shape)
    for i in range(acc.shape[-1] - 1):
        a, s = acc[..., i], slope[..., i]
        x, v = (step[0, 0] * x + step[0, 1] * v + step[0, 2] * a + step[0, 3] * s,
                step[1, 0] * x + step[1, 1] * v + step[1, 2] * a + step[1, 3] * s)
        out[..., i + 1] = x
    return out


def rotd50(east: np.ndarray, north: np.ndarray) -> np.ndarray:
    """The median over rotation angles 0, 1, ..., 179 degrees of the peak |east cos + north
    sin|, per row (the last axis is time)."""
    peaks = [np.abs(math.cos(t) * east + math.sin(t) * north).max(axis=-1)
             for t in np.radians(np.arange(180.0))]
    return np.median(peaks, axis=0)


def level(records: np.ndarray, dt: float) -> tuple[np.ndarray, np.ndarray]:
    """RotD50 PGA and PSA(0.2 s) of every station of records (3, n_station, n_time), in the
    records' unit."""
    horizontal = records[:2].astype(np.float64)
    pga = rotd50(horizontal[0], horizontal[1])
    x = relative_displacement(horizontal, PERIOD_S, dt)
    w = 2.0 * math.pi / PERIOD_S
    return pga, w * w * rotd50(x[0], x[1])


# The earthquake and its variants ----------------------------------------------------------

@dataclasses.dataclass(frozen=True)
class Setup:
    """Everything a run depends on; the defaults are the main job's."""

    segments: tuple = scenario.SEGMENTS
    slips: tuple = ()  # slip grids (cm) of the segments; none: the scenario's
    hypocentre_km: tuple = ()  # (east, north, depth) of the rupture's start; none: the scenario's
    subfault_km: float = scenario.SUBFAULT_KM
    slip_factor: float = 1.0
    redice: int = 1  # > 1: subfaults this many times smaller; < -1: this many times larger
    down_dip_factor: int = 1  # 2: the slip field and its mirror image below it, twice the area
    stress_drop_bars: float = 50.0
    corner_frequency_constant: float = scenario.CORNER_FREQUENCY_CONSTANT
    corner_frequency_alpha: float = scenario.CORNER_FREQUENCY_ALPHA
    rayset: tuple = scenario.RAYSET
    quality_factor_s: tuple = tuple(scenario.QUALITY_FACTOR_S.tolist())
    kappa_s: float = scenario.KAPPA_S
    q_frequency_exponent: float = scenario.Q_FREQUENCY_EXPONENT
    new_stations: bool = False  # place the stations anew for this fault
    top_layer: tuple = ()  # (thickness km, shear speed km/s, density g/cm^3) of a top layer


def slips_of(setup: Setup) -> list[np.ndarray]:
    """The scenario's slip grids, re-diced or extended as `setup` says, times its slip factor."""
    slips = []
    for slip in setup.slips or scenario.slip_grids():
        if setup.redice > 1:  # each subfault split into redice^2, of its slip
            slip = np.kron(slip, np.ones((setup.redice, setup.redice), dtype=np.float32))
        elif setup.redice < -1:  # blocks of subfaults merged, of their mean slip
            n = -setup.redice
            rows, cols = slip.shape
            slip = slip.reshape(rows // n, n, cols // n, n).mean(axis=(1, 3), dtype=np.float64)
        if setup.down_dip_factor == 2:
            slip = np.concatenate([slip, slip[::-1]], axis=0)
        slips.append((slip * setup.slip_factor).astype(np.float32))
    return slips


def segments_of(setup: Setup) -> list:
    """The segment geometries of `setup`: its grids' sizes and its strike, dip and rake."""
    return [dataclasses.replace(seg, down_dip=slip.shape[0], along_strike=slip.shape[1])
            for seg, slip in zip(setup.segments, slips_of(setup))]


def subfault_km_of(setup: Setup) -> float:
    if setup.redice > 1:
        return setup.subfault_km / setup.redice
    if setup.redice < -1:
        return setup.subfault_km * -setup.redice
    return setup.subfault_km


def slip_model_of(setup: Setup):
    """The slip model of `setup`, as scenario.build_slip_model builds the main job's (rupture
    times from the same hypocentre at the same speed), and every subfault centre."""
    origin = (scenario.SEGMENTS[0].lon_deg, scenario.SEGMENTS[0].lat_deg)
    hypo = setup.hypocentre_km or scenario.hypocentre_km(origin)
    size = subfault_km_of(setup)
    segments, centres = [], []
    for k, (seg, slip) in enumerate(zip(segments_of(setup), slips_of(setup))):
        east, north, depth = scenario.subfault_centres_km(seg, *origin, subfault_km=size)
        distance = np.sqrt((east - hypo[0]) ** 2 + (north - hypo[1]) ** 2 + (depth - hypo[2]) ** 2)
        shape = slip.shape
        segments.append(orv.FaultSegment(
            longitude_deg=seg.lon_deg, latitude_deg=seg.lat_deg, strike_deg=seg.strike_deg,
            dip_deg=seg.dip_deg, rake_deg=seg.rake_deg, top_depth_km=seg.top_depth_km,
            subfault_length_km=size, subfault_width_km=size,
            hypocentre_along_strike_km=scenario.HYPOCENTRE_ALONG_KM if k == 0 else 0.0,
            hypocentre_down_dip_km=scenario.HYPOCENTRE_DOWN_DIP_KM if k == 0 else 0.0,
            slip=slip, rise_time_s=np.full(shape, 1.2, dtype=np.float32),
            rupture_time_s=(distance / scenario.RUPTURE_SPEED_KM_S).astype(np.float32),
            stress_drop_bars=np.full(shape, setup.stress_drop_bars, dtype=np.float32)))
        centres.append(np.stack([east.ravel(), north.ravel(), depth.ravel()], axis=1))
    return orv.SlipModel(segments), np.concatenate(centres), origin


def seismic_moment(setup: Setup) -> float:
    """M0 (dyne-cm): the sum of slip x rigidity x area, the rigidity that of the layer at each
    subfault row's centre depth, as the simulator counts it."""
    bottoms = np.cumsum(scenario.THICKNESS_KM.astype(np.float64))
    rigidity = scenario.VS_KM_S**2 * scenario.DENSITY_G_CM3  # (km/s)^2 g/cm^3 = 1e10 dyne/cm^2
    size = subfault_km_of(setup)
    total = 0.0
    for seg, slip in zip(segments_of(setup), slips_of(setup)):
        for row, row_slip in enumerate(slip.astype(np.float64)):
            depth = seg.top_depth_km + (row + 0.5) * size * math.sin(math.radians(seg.dip_deg))
            below = np.flatnonzero(bottoms[:-1] >= depth)
            layer = below[0] if below.size else len(bottoms) - 1
            total += row_slip.sum() * rigidity[layer] * size * size * 1e20  # cm x 1e10 x km^2
    return total


def moment_magnitude(m0_dyne_cm: float) -> float:
    return 2.0 / 3.0 * math.log10(m0_dyne_cm) - 10.7


def simulate(simulator, stations, workers: int) -> np.ndarray:
    """All stations' records, in batches of three on a thread pool."""
    batches = [stations.batch(start, min(start + 3, len(stations))) for start in range(0, len(stations), 3)]
    with ThreadPoolExecutor(max_workers=workers) as pool:
        parts = list(pool.map(lambda kwargs: simulator.run_stations(**kwargs), batches))
    return np.concatenate(parts, axis=1)


def run(setup: Setup, main_stations, workers: int):
    """The records of `setup` at the main job's stations (or at new ones, placed as the main
    job's are, for a fault of another shape), with its kappa and eta, and those stations."""
    slip_model, centres, origin = slip_model_of(setup)
    stations = scenario.build_stations(centres, origin, len(main_stations)) if setup.new_stations \
        else main_stations
    stations = dataclasses.replace(
        stations, kappa_s=np.full(len(stations), setup.kappa_s, dtype=np.float32),
        q_frequency_exponent=np.full(len(stations), setup.q_frequency_exponent, dtype=np.float32))
    config = scenario.build_config(run_scenario.DURATION_S, run_scenario.DT_S,
                                   corner_frequency_constant=setup.corner_frequency_constant,
                                   corner_frequency_alpha=setup.corner_frequency_alpha,
                                   rayset=setup.rayset)
    crust = crust_of(setup.quality_factor_s, setup.top_layer)
    return simulate(orv.Simulator(config, slip_model, crust), stations, workers), stations


def crust_of(quality_factor_s, top_layer=()):
    """The main job's crust with these S-wave quality factors; with `top_layer` (thickness km,
    shear speed km/s, density g/cm^3), the top of its first layer replaced by that layer, of
    twice its shear speed in P speed and Q_s 50 x its shear speed (Q_p twice that)."""
    q_s = np.array(quality_factor_s, dtype=np.float32)
    if not top_layer:
        return scenario.build_velocity_model(q_s)
    thickness, vs, density = top_layer
    q_s = np.concatenate([np.array([50.0 * vs], dtype=np.float32), q_s])
    rest = scenario.THICKNESS_KM.copy()
    rest[0] -= thickness
    return orv.VelocityModel1D(
        thickness_km=np.concatenate([np.array([thickness], dtype=np.float32), rest]),
        vp_km_s=np.concatenate([[2.0 * vs], scenario.VP_KM_S]),
        vsh_km_s=np.concatenate([[vs], scenario.VS_KM_S]),
        density_g_cm3=np.concatenate([[density], scenario.DENSITY_G_CM3]),
        quality_factor_p=2 * q_s, quality_factor_s=q_s, vs_moho_km_s=4.4)


def variants() -> list[tuple[str, Setup]]:
    """Each change of one parameter from the main job, with its label."""
    main = Setup()
    reverse = main.segments
    strike_slip = tuple(dataclasses.replace(seg, rake_deg=0.0) for seg in reverse)
    vertical = tuple(dataclasses.replace(seg, rake_deg=0.0, dip_deg=90.0) for seg in reverse)
    q = np.array(main.quality_factor_s)
    out = [
        (f"corner_frequency_alpha {a:g} (reverse, dip 45°)",
         dataclasses.replace(main, corner_frequency_alpha=a))
        for a in (0.0, 0.5)
    ]
    out += [
        (f"rake 0 (strike-slip on the same plane), alpha {a:g}",
         dataclasses.replace(main, segments=strike_slip, corner_frequency_alpha=a))
        for a in (0.0, 0.1, 0.5)
    ]
    out += [
        ("vertical strike-slip fault (dip 90°, rake 0)",
         dataclasses.replace(main, segments=vertical, new_stations=True)),
        ("stress_drop_bars 100 (x2)", dataclasses.replace(main, stress_drop_bars=100.0)),
        ("stress_drop_bars 25 (x1/2)", dataclasses.replace(main, stress_drop_bars=25.0)),
    ]
    out += [(f"corner_frequency_constant {c:g} ({c / main.corner_frequency_constant - 1:+.0%})",
             dataclasses.replace(main, corner_frequency_constant=c))
            for c in (1.68, 2.52)]
    out += [(f"kappa_s {k:g} s", dataclasses.replace(main, kappa_s=k)) for k in (0.02, 0.06)]
    out += [(f"q_frequency_exponent {e:g}", dataclasses.replace(main, q_frequency_exponent=e))
            for e in (0.3, 0.6, 0.8)]
    out += [
        ("quality_factor_s x2", dataclasses.replace(main, quality_factor_s=tuple((2 * q).tolist()))),
        ("quality_factor_s x1/2", dataclasses.replace(main, quality_factor_s=tuple((q / 2).tolist()))),
        ("subfaults of 1 km (each 2 km subfault split in four)", dataclasses.replace(main, redice=2)),
        ("subfaults of 4 km (four 2 km subfaults merged, mean slip)", dataclasses.replace(main, redice=-2)),
        ("slip x2", dataclasses.replace(main, slip_factor=2.0)),
        ("slip x0.1", dataclasses.replace(main, slip_factor=0.1)),
        ("twice the area (twice as wide, the slip mirrored below)",
         dataclasses.replace(main, down_dip_factor=2, new_stations=True)),
        ("rays [1] (no Moho reflection)", dataclasses.replace(main, rayset=(1,))),
        ("rays [0, 1, 2]", dataclasses.replace(main, rayset=(0, 1, 2))),
    ]
    return out


# The yardstick ----------------------------------------------------------------------------

def local_km(stations, origin):
    """Stations' (east, north) km from `origin` on the scenario's flat map."""
    east = np.radians(stations.longitude_deg.astype(np.float64) - origin[0]) * scenario.EARTH_RADIUS_KM \
        * math.cos(math.radians(origin[1]))
    north = np.radians(stations.latitude_deg.astype(np.float64) - origin[1]) * scenario.EARTH_RADIUS_KM
    return east, north


def outline_km(seg, origin, subfault_km: float) -> np.ndarray:
    """The four corners of a segment's surface projection, (east, north) km from `origin`."""
    ref_e = (math.radians(seg.lon_deg - origin[0]) * scenario.EARTH_RADIUS_KM
             * math.cos(math.radians(origin[1])))
    ref_n = math.radians(seg.lat_deg - origin[1]) * scenario.EARTH_RADIUS_KM
    strike, dip = math.radians(seg.strike_deg), math.radians(seg.dip_deg)
    half = 0.5 * seg.along_strike * subfault_km
    across = seg.down_dip * subfault_km * math.cos(dip)
    return np.array([(ref_e + a * math.sin(strike) + h * math.cos(strike),
                      ref_n + a * math.cos(strike) - h * math.sin(strike))
                     for a, h in ((-half, 0.0), (half, 0.0), (half, across), (-half, across))])


def distance_to_polygon(point: np.ndarray, corners: np.ndarray) -> float:
    """Distance (km) from a point to a convex polygon, 0 inside it. The polygon may be flat (the
    projection of a vertical segment: two sides of no length), and is then a line."""
    sides = np.roll(corners, -1, axis=0) - corners
    to_point = point - corners
    cross = sides[:, 0] * to_point[:, 1] - sides[:, 1] * to_point[:, 0]
    lengths = (sides * sides).sum(axis=1)
    if lengths.min() > 0 and ((cross >= 0).all() or (cross <= 0).all()):
        return 0.0
    along = np.clip((to_point * sides).sum(axis=1) / np.where(lengths > 0, lengths, 1.0), 0.0, 1.0)
    return float(np.hypot(*(corners + along[:, None] * sides - point).T).min())


def joyner_boore_km(setup: Setup, stations, centres=None) -> np.ndarray:
    """Rjb of every station: the distance to the fault's surface projection, or with `centres`
    to the closest subfault centre's surface projection."""
    origin = (scenario.SEGMENTS[0].lon_deg, scenario.SEGMENTS[0].lat_deg)
    east, north = local_km(stations, origin)
    if centres is not None:
        return np.hypot(centres[None, :, 0] - east[:, None], centres[None, :, 1] - north[:, None]).min(axis=1)
    outlines = [outline_km(seg, origin, subfault_km_of(setup)) for seg in segments_of(setup)]
    return np.array([min(distance_to_polygon(np.array(p), c) for c in outlines) for p in zip(east, north)])


def in_band(rjb: np.ndarray, lo: float, hi: float) -> np.ndarray:
    """Stations with lo <= Rjb < hi, the last band closed at its top."""
    return (rjb >= lo) & ((rjb < hi) if hi < RJB_BINS_KM[-1][1] else (rjb <= hi))


def load_gmpe(folder: str):
    sys.path.insert(0, os.path.abspath(folder))
    try:
        return importlib.import_module("bssa14")
    finally:
        sys.path.pop(0)


def compare_with_bssa14(gmpe, setup: Setup, stations, pga, psa, vs30: float = VS30_M_S,
                        rjb=None, mw=None, title: str = "Main job") -> None:
    """The main job (or `title`'s records at distances `rjb`) against BSSA14 at `vs30`, by Rjb
    bin: mean epsilon and median ratio."""
    if mw is None:
        mw = moment_magnitude(seismic_moment(setup))
    mechanism = gmpe.mechanism_from_rake(setup.segments[0].rake_deg)
    if rjb is None:
        rjb = joyner_boore_km(setup, stations)
    print(f"{title} against BSSA14: Mw {mw:.2f}, mechanism {mechanism}, Vs30 {vs30:g} m/s, "
          f"Rjb to the fault's surface projection")
    print("| Rjb (km) | stations | mean ε PGA | median sim/BSSA14 PGA | mean ε PSA(0.2 s) "
          "| median sim/BSSA14 PSA(0.2 s) |")
    print("| --- | ---: | ---: | ---: | ---: | ---: |")
    residuals = {}
    for imt, value in (("PGA", pga), (PERIOD_S, psa)):
        median, sigma = gmpe.bssa14(mw, rjb, vs30, mechanism, imt)
        ratio = value / G_CM_S2 / median
        residuals[imt] = (np.log(ratio) / sigma, ratio)
    bands = [(f"{lo:g}-{hi:g}", in_band(rjb, lo, hi)) for lo, hi in RJB_BINS_KM]
    for label, inside in bands + [("all", np.ones(len(rjb), bool))]:
        cells = []
        for imt in ("PGA", PERIOD_S):
            eps, ratio = residuals[imt]
            cells += [f"{eps[inside].mean():+.2f}", f"{np.median(ratio[inside]):.2f}"]
        print(f"| {label} | {inside.sum()} | " + " | ".join(cells) + " |")
    if title != "Main job":
        others = [("At Vs30 760 m/s (generic rock)", rjb, 760.0)] if vs30 != 760.0 else []
    elif vs30 != VS30_M_S:
        others = [(f"At Vs30 {VS30_M_S:g} m/s", rjb, VS30_M_S)]
    else:
        _, centres, _ = slip_model_of(setup)
        others = [("With Rjb to the closest subfault centre's surface projection",
                   joyner_boore_km(setup, stations, centres), VS30_M_S),
                  ("At Vs30 760 m/s (generic rock)", rjb, 760.0), ("At Vs30 1000 m/s", rjb, 1000.0)]
    for label, distance, other_vs30 in others:
        means = []
        for imt, value in (("PGA", pga), (PERIOD_S, psa)):
            median, sigma = gmpe.bssa14(mw, distance, other_vs30, mechanism, imt)
            means.append(f"{np.mean(np.log(value / G_CM_S2 / median) / sigma):+.2f}")
        print(f"{label}: mean ε PGA {means[0]}, PSA(0.2 s) {means[1]}")
    print()


# Areas near those of reverse faults of these magnitudes (Wells and Coppersmith, 1994), on
# one segment of the main job's (its position, strike, dip, rake and top) diced into 2 km
# subfaults: (down-dip rows, columns along strike, Mw, subfault stress drop in bars, slip
# uniform or of the main job's kind).
SIZES = ((2, 3, 5.5, 50.0, False), (4, 5, 6.0, 50.0, False), (6, 10, 6.5, 50.0, False),
         (8, 24, 7.0, 50.0, False), (8, 24, 6.8, 50.0, False), (8, 24, 6.8, 50.0, True),
         (2, 3, 5.5, 100.0, False), (4, 5, 6.0, 100.0, False))
# The same for vertical strike-slip faults (--strike-slip), with areas near those of strike-slip
# faults of these magnitudes, their top edge 0.5 km deep so that no subfault centre lies on an
# interface of the crust.
STRIKE_SLIP = dict(dip_deg=90.0, rake_deg=0.0, top_depth_km=0.5)
SIZES_STRIKE_SLIP = ((2, 4, 5.5, 50.0, False), (4, 6, 6.0, 50.0, False), (6, 12, 6.5, 50.0, False),
                     (8, 24, 7.0, 50.0, False), (2, 4, 5.5, 100.0, False), (4, 6, 6.0, 100.0, False),
                     (4, 6, 6.0, 100.0, True), (6, 12, 6.5, 100.0, False))


def sized_fault(rows: int, cols: int, mw: float, stress_drop_bars: float, uniform: bool,
                geometry: dict | None = None, top_layer: tuple = ()) -> Setup:
    """One segment of rows x cols subfaults with uniform slip or a slip of the main job's
    kind (a smooth asperity with roughness, centred), scaled to the moment of `mw`,
    rupturing from its centre; `geometry` changes the segment's dip, rake or top depth."""
    segment = dataclasses.replace(scenario.SEGMENTS[0], down_dip=rows, along_strike=cols,
                                  **(geometry or {}))
    centre = (rows // 2, cols // 2)
    pattern = np.ones((rows, cols), dtype=np.float32) if uniform else \
        scenario.slip_distribution((rows, cols), 200.0, centre, np.random.default_rng(2026))
    origin = (segment.lon_deg, segment.lat_deg)
    east, north, depth = scenario.subfault_centres_km(segment, *origin)
    shape = Setup(segments=(segment,), slips=(pattern,))
    scale = 10.0 ** (1.5 * (mw + 10.7)) / seismic_moment(shape)
    return dataclasses.replace(shape, slips=((pattern * scale).astype(np.float32),),
                               hypocentre_km=(east[centre], north[centre], depth[centre]),
                               stress_drop_bars=stress_drop_bars, new_stations=True,
                               top_layer=top_layer)


def compare_sizes_with_bssa14(gmpe, stations, workers: int, strike_slip: bool = False,
                              top_layer: tuple = (), vs30: float = VS30_M_S) -> None:
    """Faults of other sizes, with the main job's parameters, against BSSA14 by Rjb bin."""
    sizes, geometry = (SIZES_STRIKE_SLIP, STRIKE_SLIP) if strike_slip else (SIZES, None)
    kind = "vertical strike-slip faults" if strike_slip else "faults"
    print(f"The main job's parameters on {kind} of other sizes against BSSA14 (mean ε by Rjb bin, km)"
          + (f", Vs30 {vs30:g} m/s" if vs30 != VS30_M_S else ""))
    bins = " | ".join(f"{lo:g}-{hi:g}" for lo, hi in RJB_BINS_KM)
    print(f"| subfaults | slip | area km² | Mw | stress drop (bars) | PGA | {bins} | PSA(0.2 s) | {bins} |")
    print("| --- | --- | ---: | ---: | ---: |" + " ---: |" * 10)
    for rows, cols, mw, stress, uniform in sizes:
        setup = sized_fault(rows, cols, mw, stress, uniform, geometry, top_layer)
        records, where = run(setup, stations, workers)
        mechanism = gmpe.mechanism_from_rake(setup.segments[0].rake_deg)
        rjb = joyner_boore_km(setup, where)
        cells = []
        for imt, value in zip(("PGA", PERIOD_S), level(records, run_scenario.DT_S)):
            median, sigma = gmpe.bssa14(mw, rjb, vs30, mechanism, imt)
            eps = np.log(value / G_CM_S2 / median) / sigma
            cells.append(f"{eps.mean():+.2f}")
            cells += [f"{eps[in_band(rjb, lo, hi)].mean():+.2f}" for lo, hi in RJB_BINS_KM]
        print(f"| {rows} x {cols} | {'uniform' if uniform else 'asperity'} | "
              f"{rows * cols * setup.subfault_km ** 2:g} | {mw:.1f} | {stress:g} | "
              + " | ".join(cells) + " |", flush=True)
    print()


def compare_own_scenario(gmpe, workers: int, top_layer: tuple = (), vs30: float = VS30_M_S) -> None:
    """examples/own_scenario.py's scenario (with `top_layer` on its crust) against BSSA14."""
    import own_scenario as own

    crust = own.velocity_model()
    if top_layer:
        thickness, vs, density = top_layer
        crust = own.velocity_model(
            [thickness, own.THICKNESS_KM[0] - thickness] + own.THICKNESS_KM[1:],
            [2.0 * vs] + own.VP_KM_S, [vs] + own.VS_KM_S, [density] + own.DENSITY_G_CM3)
    arrays, east, north = own.stations()
    records = own.run(orv.Simulator(own.config(), own.slip_model(), crust), arrays, workers=workers)
    pga, psa = level(records, own.DT_S)
    segment = dataclasses.replace(scenario.SEGMENTS[0], rake_deg=own.RAKE_DEG)
    compare_with_bssa14(gmpe, Setup(segments=(segment,)), None, pga, psa, vs30,
                        rjb=own.rjb_km(east, north), mw=own.MW,
                        title=f"examples/own_scenario.py ({len(east)} stations)")


def bssa14_ratio(gmpe, main: Setup, main_rjb, setup: Setup, stations) -> tuple[float, float] | None:
    """BSSA14's median ratio for a change of magnitude, mechanism or stations, else None."""
    mw_main, mw = (moment_magnitude(seismic_moment(s)) for s in (main, setup))
    mech_main, mech = (gmpe.mechanism_from_rake(s.segments[0].rake_deg) for s in (main, setup))
    if abs(mw - mw_main) < 0.005 and mech == mech_main and not setup.new_stations:
        return None
    rjb = joyner_boore_km(setup, stations)
    return tuple(float(np.median(gmpe.bssa14(mw, rjb, VS30_M_S, mech, imt)[0]
                                 / gmpe.bssa14(mw_main, main_rjb, VS30_M_S, mech_main, imt)[0]))
                 for imt in ("PGA", PERIOD_S))


# ------------------------------------------------------------------------------------------

def medians(ratio: np.ndarray, near: np.ndarray) -> list[str]:
    return [f"{np.median(r):.2f}" for r in (ratio, ratio[near], ratio[~near])]


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--gmpe", metavar="DIR", help="folder of bssa14.py: compare with BSSA14 too")
    parser.add_argument("--workers", type=run_scenario.positive_int, default=os.cpu_count() or 1,
                        help="threads that run the batches")
    parser.add_argument("--top-layer", nargs=3, type=float, metavar=("KM", "KM_S", "G_CM3"),
                        help="with --gmpe: put a top layer of this thickness (km, less than 1), shear "
                             "speed (km/s) and density (g/cm^3) on the crust, and compare with BSSA14 "
                             "at Vs30 = its shear speed")
    parser.add_argument("--strike-slip", action="store_true",
                        help="with --gmpe: the table of fault sizes on vertical strike-slip faults")
    parser.add_argument("--own-scenario", action="store_true",
                        help="with --gmpe: compare examples/own_scenario.py's scenario with BSSA14 too")
    parser.add_argument("--bssa14-only", action="store_true",
                        help="with --gmpe: print the comparisons with BSSA14 only, not the table of "
                             "one change at a time")
    args = parser.parse_args(argv)
    if args.gmpe and not os.path.isfile(os.path.join(args.gmpe, "bssa14.py")):
        parser.error(f"argument --gmpe: {args.gmpe!r} holds no bssa14.py")
    if not args.gmpe and (args.top_layer or args.strike_slip or args.own_scenario or args.bssa14_only):
        parser.error("--top-layer, --strike-slip, --own-scenario and --bssa14-only need --gmpe")
    if args.top_layer and not (0.0 < args.top_layer[0] < 1.0 and args.top_layer[1] > 0.0
                               and args.top_layer[2] > 0.0):
        parser.error("argument --top-layer: the thickness must lie between 0 and 1 km, the speed "
                     "and density be positive")
    top_layer = tuple(args.top_layer or ())
    vs30 = 1000.0 * top_layer[1] if top_layer else VS30_M_S
    gmpe = load_gmpe(args.gmpe) if args.gmpe else None
    started = time.perf_counter()
    dt = run_scenario.DT_S

    # The main job exactly as run_scenario.py runs it, and the same from this script's own
    # builder, which every variant uses: the two must be the same records.
    simulator, stations, _ = scenario.build_simulator(duration_s=run_scenario.DURATION_S, dt=dt)
    records = simulate(simulator, stations, args.workers)
    main = Setup()
    rebuilt, _ = run(main, stations, args.workers)
    if rebuilt.tobytes() != records.tobytes():
        sys.exit("this script's slip model, crust or configuration no longer builds the main job's records")
    pga, psa = level(records, dt)
    near = stations.rupture_distance_km < NEAR_KM
    mw = moment_magnitude(seismic_moment(main))
    print(f"main job: Mw {mw:.2f}, {len(stations)} stations ({near.sum()} within {NEAR_KM:g} km), "
          f"{records.shape[2]} samples at dt {dt} s; RotD50 PGA {np.median(pga) / G_CM_S2:.3f} g and "
          f"PSA({PERIOD_S:g} s) {np.median(psa) / G_CM_S2:.3f} g at the median station\n")
    if gmpe:
        if top_layer:
            site = dataclasses.replace(main, top_layer=top_layer)
            site_pga, site_psa = level(run(site, stations, args.workers)[0], dt)
            print(f"With a top layer of {top_layer[0]:g} km, {top_layer[1]:g} km/s, "
                  f"{top_layer[2]:g} g/cm³: RotD50 PGA {np.median(site_pga / pga):.2f} and "
                  f"PSA({PERIOD_S:g} s) {np.median(site_psa / psa):.2f} times the main job's "
                  f"(median over the stations)")
            compare_with_bssa14(gmpe, site, stations, site_pga, site_psa, vs30)
        else:
            compare_with_bssa14(gmpe, main, stations, pga, psa)
        if args.own_scenario:
            compare_own_scenario(gmpe, args.workers, top_layer, vs30)
        compare_sizes_with_bssa14(gmpe, stations, args.workers, args.strike_slip, top_layer, vs30)
        main_rjb = joyner_boore_km(main, stations)
    if args.bssa14_only:
        print(f"done in {time.perf_counter() - started:.0f} s")
        return 0

    print("Median over the stations of each change's RotD50 over the main job's")
    header = "| change | PGA | near | far | PSA(0.2 s) | near | far |"
    rule = "| --- | ---: | ---: | ---: | ---: | ---: | ---: |"
    if gmpe:
        header += " BSSA14 PGA | BSSA14 PSA(0.2 s) |"
        rule += " ---: | ---: |"
    print(header)
    print(rule)
    for label, setup in variants():
        changed, where = run(setup, stations, args.workers)
        other_pga, other_psa = level(changed, dt)
        m0 = seismic_moment(setup)
        if abs(moment_magnitude(m0) - mw) >= 0.005:
            label += f", Mw {moment_magnitude(m0):.2f}"
        cells = medians(other_pga / pga, near) + medians(other_psa / psa, near)
        if gmpe:
            expected = bssa14_ratio(gmpe, main, main_rjb, setup, where)
            cells += [f"{e:.2f}" for e in expected] if expected else ["", ""]
        print(f"| {label} | " + " | ".join(cells) + " |", flush=True)
    print(f"\ndone in {time.perf_counter() - started:.0f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
