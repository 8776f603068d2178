"""A realistic default scenario: one earthquake, a layered crust, a few dozen stations.

The earthquake is a shallow reverse-faulting event on two adjoining segments diced
into 2 km subfaults: its seismic moment (the sum of slip x rigidity x area, the
rigidity of the layer at each subfault's centre) is 1.77e26 dyne-cm, moment
magnitude Mw 6.80 (2/3 log10(M0 / dyne-cm) - 10.7). The crust is a six-layer model
cut at the Moho. Stations sit from 2 to 100 km from the rupture at spread azimuths,
on rock.

The source, path and site parameters are those of a generic shallow crustal
earthquake recorded on rock; each says below why it has its value. With them the
records' RotD50 PGA and 5 %-damped PSA(0.2 s) sit at the level of real reverse
earthquakes of this magnitude: on average 0.3 and 0.15 standard deviations above
the median of the BSSA14 ground-motion model for rock (Vs30 1500 m/s), and within
one standard deviation in every distance band out to 100 km
(examples/measure_level.py measures it, and what each parameter does to the level).

Everything here is plain NumPy; `build_simulator` turns it into an `_orvinta.Simulator`.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np

import _orvinta as orv

# Subfault size shared by every segment (km): the simulator refuses segments diced
# differently.
SUBFAULT_KM = 2.0
# Rupture front speed used to lay out rupture times from the hypocentre (km/s).
RUPTURE_SPEED_KM_S = 2.8
# Mean radius of the Earth, only for laying out station positions (km).
EARTH_RADIUS_KM = 6371.0

# The crust's layers, top first: thickness (km; the last layer is the half-space), P and S
# speeds (km/s) and density (g/cm^3).
THICKNESS_KM = np.array([1.0, 3.0, 6.0, 10.0, 12.0, 0.0], dtype=np.float32)
VP_KM_S = np.array([3.2, 4.8, 5.9, 6.3, 6.8, 7.9])
VS_KM_S = np.array([1.8, 2.8, 3.4, 3.6, 3.9, 4.5])
DENSITY_G_CM3 = np.array([2.2, 2.5, 2.7, 2.8, 2.9, 3.3])

# The parameters that set the level of the records, chosen for a generic shallow crustal
# earthquake recorded on rock (examples/measure_level.py gives what each one does). A
# subfault's high-frequency level grows as its stress drop times its corner frequency
# squared; on a reverse fault dipping 45 degrees or less the corner frequency is
# corner_frequency_constant x (1 + corner_frequency_alpha) x rupture-speed fraction x
# shear speed / (pi x subfault size).
#
# 2.1: the corner-frequency constant the method is built around; with the rupture speed
# below it puts the corner of a 2 km subfault near 1 Hz in the mid crust.
CORNER_FREQUENCY_CONSTANT = 2.1
# Reverse faults radiate somewhat more high-frequency motion than strike-slip faults of the
# same magnitude; empirical models put the excess at no more than a few tens of percent.
# 0.1 raises the corner frequency of this 45-degree reverse fault 1.1 times and its
# high-frequency level (1.1)^2 = 1.21 times over alpha 0 (alpha 0 gives 0.81 times the
# PGA of 0.1 here); 0.5 would raise the level (1.5 / 1.1)^2 = 1.86 times over 0.1 (1.88
# times the PGA here), well above real reverse earthquakes. Strike-slip (rake 0 or 180)
# and normal faults are unaffected.
CORNER_FREQUENCY_ALPHA = 0.1
# The subfault stress drop, 50 bars, is set in build_slip_model: a typical stress parameter
# of crustal earthquakes, for a rupture of this size (smaller ones need more: see
# measure_level.py).
#
# Rupture speed: 0.8 of the local shear speed, 0.6 of that in the top 5 km (weak shallow
# rock slows the rupture), the same at depth, and a 10 % random spread.
RUPTURE_VELOCITY = dict(fraction=0.8, shallow=0.6, deep=1.0, sigma=0.1)
# The direct ray and the Moho reflection, which raises the peaks beyond 20 km by about a
# quarter.
RAYSET = (1, 2)
# Shear-wave quality factor Q0 at 1 Hz of each layer: 50 x the layer's shear speed in km/s,
# a common rule for active crust (90 in the top kilometre, about 180 in the mid crust). The
# P-wave factors are twice these; the rays are S waves and do not use them.
QUALITY_FACTOR_S = np.array([90, 140, 170, 180, 195, 225], dtype=np.float32)
# Frequency exponent eta of Q(f) = Q0 f^eta: 0.45, which with the Q0 above gives the mid
# crust the Q(f) of about 180 f^0.45 often used for the crust of California.
Q_FREQUENCY_EXPONENT = 0.45
# Near-surface attenuation kappa at every station (s): 0.04 s, generic rock. Harder rock,
# such as this crust's 1.8 km/s top layer, often shows less: 0.02 s raises the level
# about 1.3 times.
KAPPA_S = 0.04


@dataclass(frozen=True)
class SegmentGeometry:
    """One planar segment: its top-edge centre, orientation and grid size."""

    lon_deg: float
    lat_deg: float
    strike_deg: float
    dip_deg: float
    rake_deg: float
    top_depth_km: float
    along_strike: int  # subfault columns
    down_dip: int  # subfault rows


# Two segments sharing one strike line: a 32 km main segment and a 16 km
# continuation to the north-north-east, both dipping 45 degrees east.
SEGMENTS = (
    SegmentGeometry(-118.50, 34.20, 20.0, 45.0, 90.0, 1.0, 16, 8),
    SegmentGeometry(-118.35, 34.44, 20.0, 45.0, 90.0, 1.0, 8, 8),
)
# The hypocentre lies on segment 0, this far along strike and down dip (km).
HYPOCENTRE_ALONG_KM = 12.0
HYPOCENTRE_DOWN_DIP_KM = 11.0


def offset_point(lon_deg: float, lat_deg: float, east_km: float, north_km: float):
    """The point `east_km`, `north_km` from (`lon_deg`, `lat_deg`) on a sphere (degrees)."""
    lat = lat_deg + math.degrees(north_km / EARTH_RADIUS_KM)
    lon = lon_deg + math.degrees(east_km / (EARTH_RADIUS_KM * math.cos(math.radians(lat_deg))))
    return lon, lat


def subfault_centres_km(seg: SegmentGeometry, origin_lon: float, origin_lat: float,
                        subfault_km: float = SUBFAULT_KM):
    """Centres of a segment's subfaults as (east, north, depth) km from an origin, grid order."""
    strike = math.radians(seg.strike_deg)
    dip = math.radians(seg.dip_deg)
    ref_e = (seg.lon_deg - origin_lon) * math.radians(1) * EARTH_RADIUS_KM * math.cos(
        math.radians(origin_lat)
    )
    ref_n = (seg.lat_deg - origin_lat) * math.radians(1) * EARTH_RADIUS_KM
    half_length = 0.5 * seg.along_strike * subfault_km
    along = (np.arange(seg.along_strike) + 0.5) * subfault_km - half_length
    down = (np.arange(seg.down_dip) + 0.5) * subfault_km
    a, d = np.meshgrid(along, down)  # shape (down_dip, along_strike)
    horiz = d * math.cos(dip)
    east = ref_e + a * math.sin(strike) + horiz * math.cos(strike)
    north = ref_n + a * math.cos(strike) - horiz * math.sin(strike)
    depth = seg.top_depth_km + d * math.sin(dip)
    return east, north, depth


def slip_distribution(shape, peak_cm: float, centre, rng: np.random.Generator):
    """A smooth asperity with some roughness: slip in cm on a (down_dip, along_strike) grid."""
    rows, cols = shape
    j, i = np.mgrid[0:rows, 0:cols]
    bump = np.exp(-(((i - centre[1]) / (0.35 * cols)) ** 2 + ((j - centre[0]) / (0.45 * rows)) ** 2))
    rough = 1.0 + 0.25 * rng.standard_normal(shape)
    return np.clip(peak_cm * bump * rough, 5.0, None).astype(np.float32)


def hypocentre_cell():
    """(row, column) of the subfault of segment 0 that holds the hypocentre."""
    return int(HYPOCENTRE_DOWN_DIP_KM / SUBFAULT_KM), int(HYPOCENTRE_ALONG_KM / SUBFAULT_KM)


def hypocentre_km(origin):
    """The hypocentre (east, north, depth km from `origin`): the centre of its subfault."""
    row, col = hypocentre_cell()
    e0, n0, z0 = subfault_centres_km(SEGMENTS[0], *origin)
    return e0[row, col], n0[row, col], z0[row, col]


def slip_grids():
    """Slip (cm) of every segment's subfaults, (down_dip, along_strike) grids in segment order:
    a 220 cm asperity around the hypocentre and a 120 cm one on the second segment."""
    rng = np.random.default_rng(2026)
    return [slip_distribution((seg.down_dip, seg.along_strike), 220.0 if k == 0 else 120.0,
                              hypocentre_cell() if k == 0 else (3, 2), rng)
            for k, seg in enumerate(SEGMENTS)]


def build_slip_model():
    """The two-segment slip model and every subfault centre (east, north, depth km)."""
    origin = (SEGMENTS[0].lon_deg, SEGMENTS[0].lat_deg)
    hypo = hypocentre_km(origin)
    segments, centres = [], []
    for k, (seg, slip) in enumerate(zip(SEGMENTS, slip_grids())):
        east, north, depth = subfault_centres_km(seg, *origin)
        distance = np.sqrt((east - hypo[0]) ** 2 + (north - hypo[1]) ** 2 + (depth - hypo[2]) ** 2)
        shape = (seg.down_dip, seg.along_strike)
        segments.append(
            orv.FaultSegment(
                longitude_deg=seg.lon_deg,
                latitude_deg=seg.lat_deg,
                strike_deg=seg.strike_deg,
                dip_deg=seg.dip_deg,
                rake_deg=seg.rake_deg,
                top_depth_km=seg.top_depth_km,
                subfault_length_km=SUBFAULT_KM,
                subfault_width_km=SUBFAULT_KM,
                hypocentre_along_strike_km=HYPOCENTRE_ALONG_KM if k == 0 else 0.0,
                hypocentre_down_dip_km=HYPOCENTRE_DOWN_DIP_KM if k == 0 else 0.0,
                slip=slip,
                rise_time_s=np.full(shape, 1.2, dtype=np.float32),
                rupture_time_s=(distance / RUPTURE_SPEED_KM_S).astype(np.float32),
                stress_drop_bars=np.full(shape, 50.0, dtype=np.float32),
            )
        )
        centres.append(np.stack([east.ravel(), north.ravel(), depth.ravel()], axis=1))
    return orv.SlipModel(segments), np.concatenate(centres), origin


def build_velocity_model(quality_factor_s: np.ndarray = QUALITY_FACTOR_S):
    """A six-layer crust over the mantle, cut where the shear speed reaches 4.4 km/s."""
    return orv.VelocityModel1D(
        thickness_km=THICKNESS_KM,
        vp_km_s=VP_KM_S,
        vsh_km_s=VS_KM_S,
        density_g_cm3=DENSITY_G_CM3,
        quality_factor_p=2 * quality_factor_s,
        quality_factor_s=quality_factor_s,
        vs_moho_km_s=4.4,
    )


def build_config(duration_s: float = 40.0, dt: float = 0.01, *,
                 corner_frequency_constant: float = CORNER_FREQUENCY_CONSTANT,
                 corner_frequency_alpha: float = CORNER_FREQUENCY_ALPHA, rayset=RAYSET):
    """Source, path (direct and Moho-reflected rays), site and record parameters."""
    return orv.HfConfig(
        source=orv.SourceParameters(
            corner_frequency_constant=corner_frequency_constant,
            corner_frequency_alpha=corner_frequency_alpha,
            rupture_velocity_fraction=RUPTURE_VELOCITY["fraction"],
            rupture_velocity_shallow=RUPTURE_VELOCITY["shallow"],
            rupture_velocity_deep=RUPTURE_VELOCITY["deep"],
            rupture_velocity_sigma=RUPTURE_VELOCITY["sigma"],
        ),
        # The western United States' path durations (code 11), for its active crust.
        path=orv.PathParameters(rayset=list(rayset), path_duration_model=11),
        # f_max plays no part: every station has a positive kappa.
        site=orv.SiteParameters(fmax_hz=10.0),
        record=orv.RecordParameters(duration_s=duration_s, dt=dt),
    )


@dataclass(frozen=True)
class Stations:
    """Per-station arrays in the element types `run_stations` takes."""

    latitude_deg: np.ndarray  # float32
    longitude_deg: np.ndarray  # float32
    station_seed: np.ndarray  # uint64
    kappa_s: np.ndarray  # float32
    q_frequency_exponent: np.ndarray  # float32
    rupture_distance_km: np.ndarray  # float64, closest subfault centre

    def __len__(self):
        return len(self.latitude_deg)

    def batch(self, start: int, stop: int) -> dict:
        """Keyword arguments of `run_stations` for stations start..stop-1."""
        return dict(
            latitude_deg=self.latitude_deg[start:stop],
            longitude_deg=self.longitude_deg[start:stop],
            station_seed=self.station_seed[start:stop],
            kappa_s=self.kappa_s[start:stop],
            q_frequency_exponent=self.q_frequency_exponent[start:stop],
        )


def build_stations(centres_km: np.ndarray, origin, count: int = 36) -> Stations:
    """`count` stations from about 2 to 100 km from the rupture, spread in azimuth."""
    rng = np.random.default_rng(7)
    # Walk out from above the shallowest subfaults, so that near stations can
    # come within a few km of the rupture.
    shallowest = centres_km[:, 2] <= centres_km[:, 2].min() + 1e-6
    centroid = centres_km[shallowest, :2].mean(axis=0)
    lats, lons, rrup = [], [], []
    for k, target in enumerate(np.geomspace(2.0, 100.0, count)):
        azimuth = math.radians((k * 137.508) % 360.0)  # golden-angle spread
        # Walk out until the closest subfault centre is `target` away.
        best = None
        for r in np.linspace(0.0, target + 30.0, 400):
            e = centroid[0] + r * math.sin(azimuth)
            n = centroid[1] + r * math.cos(azimuth)
            d = np.sqrt((centres_km[:, 0] - e) ** 2 + (centres_km[:, 1] - n) ** 2 + centres_km[:, 2] ** 2)
            best = (e, n, d.min())
            if d.min() >= target:
                break
        lon, lat = offset_point(origin[0], origin[1], best[0], best[1])
        lats.append(lat)
        lons.append(lon)
        rrup.append(best[2])
    return Stations(
        latitude_deg=np.array(lats, dtype=np.float32),
        longitude_deg=np.array(lons, dtype=np.float32),
        station_seed=rng.integers(0, 2**64 - 1, size=count, dtype=np.uint64, endpoint=True),
        kappa_s=np.full(count, KAPPA_S, dtype=np.float32),
        q_frequency_exponent=np.full(count, Q_FREQUENCY_EXPONENT, dtype=np.float32),
        rupture_distance_km=np.array(rrup),
    )


def build_simulator(duration_s: float = 40.0, dt: float = 0.01, count: int = 36):
    """The simulator of the default scenario and its `count` stations."""
    slip_model, centres, origin = build_slip_model()
    simulator = orv.Simulator(build_config(duration_s, dt), slip_model, build_velocity_model())
    return simulator, build_stations(centres, origin, count), slip_model
