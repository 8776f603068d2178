"""A scenario of your own: a Mw 6.0 strike-slip earthquake recorded at 200 stations.

    PYTHONPATH=build/python /usr/bin/python3 examples/own_scenario.py

Change the inputs below for your earthquake, crust and stations; every unit is named.
"""

import os
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import _orvinta as orv

# The earthquake: magnitude and mechanism (degrees), where it lies, and its size.
MW, STRIKE_DEG, DIP_DEG, RAKE_DEG = 6.0, 0.0, 90.0, 0.0  # vertical strike-slip, striking north
LON_DEG, LAT_DEG, TOP_KM = -117.0, 35.0, 0.5  # the middle of the top edge, and its depth (km)
ROWS, COLS, SUBFAULT_KM = 4, 6, 2.0  # 8 km down dip x 12 km along strike: 96 km²
STRESS_DROP_BARS = 100.0  # 100 below Mw 6.5, 50 from Mw 6.5 to 7
RUPTURE_KM_S = 2.8  # rupture front speed from the hypocentre, the fault's centre

# The crust, top first: thickness (km; the last layer is the half-space), P and S speeds (km/s),
# density (g/cm³). Its 2.3 km/s top layer is hard rock: compare with Vs30 1500 m/s.
THICKNESS_KM = [2.0, 10.0, 20.0, 0.0]
VP_KM_S = [4.0, 6.0, 6.6, 8.0]
VS_KM_S = [2.3, 3.5, 3.8, 4.6]
DENSITY_G_CM3 = [2.4, 2.7, 2.9, 3.3]

# The stations and the records.
N_STATIONS, NEAREST_KM, FARTHEST_KM = 200, 1.0, 100.0  # from the middle of the fault's trace
KAPPA_S, Q_FREQUENCY_EXPONENT = 0.04, 0.45  # kappa (s) of rock; eta of Q(f) = Q0 f^eta
DURATION_S, DT_S = 80.0, 0.01  # long enough for the farthest station (s)
KM_PER_DEGREE = 111.195  # of latitude; of longitude times cos(latitude)


def velocity_model(thickness=THICKNESS_KM, vp=VP_KM_S, vs=VS_KM_S, density=DENSITY_G_CM3):
    """The crust, with Q_s 50 x the shear speed in km/s and Q_p twice that."""
    vs = np.asarray(vs, np.float64)
    q_s = np.asarray(50.0 * vs, np.float32)
    return orv.VelocityModel1D(
        thickness_km=np.asarray(thickness, np.float32), vp_km_s=np.asarray(vp, np.float64),
        vsh_km_s=vs, density_g_cm3=np.asarray(density, np.float64),
        quality_factor_p=2 * q_s, quality_factor_s=q_s, vs_moho_km_s=4.5)


def slip_model():
    """One segment of uniform slip that makes the moment of MW, and its subfault centres
    (along strike, down dip, depth; km from the middle of the top edge)."""
    down = (np.arange(ROWS) + 0.5) * SUBFAULT_KM  # row centres down dip (km)
    along = (np.arange(COLS) + 0.5) * SUBFAULT_KM - COLS * SUBFAULT_KM / 2
    depth = TOP_KM + down * np.sin(np.radians(DIP_DEG))
    # The engine's moment: the sum of slip (cm) x rigidity x area, the rigidity (density x
    # shear speed², in 1e10 dyne/cm²) that of the layer holding each row's centre.
    layer = np.searchsorted(np.cumsum(THICKNESS_KM[:-1]), depth)
    rigidity = np.asarray(DENSITY_G_CM3)[layer] * np.asarray(VS_KM_S)[layer] ** 2
    m0 = 10 ** (1.5 * (MW + 10.7))  # dyne-cm
    slip_cm = m0 / 1e20 / (COLS * SUBFAULT_KM**2 * rigidity.sum())  # km² x 1e10 cm²/km²
    hypocentre = (0.0, ROWS * SUBFAULT_KM / 2)  # along strike, down dip (km)
    a, d = np.meshgrid(along, down)
    rupture_s = np.hypot(a - hypocentre[0], d - hypocentre[1]) / RUPTURE_KM_S
    grid = lambda value: np.asarray(np.broadcast_to(value, (ROWS, COLS)), np.float32)
    segment = orv.FaultSegment(
        longitude_deg=LON_DEG, latitude_deg=LAT_DEG, strike_deg=STRIKE_DEG, dip_deg=DIP_DEG,
        rake_deg=RAKE_DEG, top_depth_km=TOP_KM, subfault_length_km=SUBFAULT_KM,
        subfault_width_km=SUBFAULT_KM, hypocentre_along_strike_km=COLS * SUBFAULT_KM / 2,
        hypocentre_down_dip_km=hypocentre[1], slip=grid(slip_cm), rise_time_s=grid(1.0),
        rupture_time_s=grid(rupture_s), stress_drop_bars=grid(STRESS_DROP_BARS))
    return orv.SlipModel([segment])


def config():
    return orv.HfConfig(
        source=orv.SourceParameters(corner_frequency_constant=2.1, corner_frequency_alpha=0.1,
                                    rupture_velocity_fraction=0.8, rupture_velocity_shallow=0.6,
                                    rupture_velocity_deep=1.0, rupture_velocity_sigma=0.1),
        path=orv.PathParameters(rayset=[1, 2], path_duration_model=11),
        site=orv.SiteParameters(fmax_hz=10.0),
        record=orv.RecordParameters(duration_s=DURATION_S, dt=DT_S))


def stations():
    """The run_stations arrays, in the element types it takes, and each station's east and north
    (km) from the middle of the trace: distances spread evenly in log, azimuths at random."""
    rng = np.random.default_rng(1)
    distance = np.geomspace(NEAREST_KM, FARTHEST_KM, N_STATIONS)
    azimuth = rng.uniform(0.0, 2 * np.pi, N_STATIONS)
    east, north = distance * np.sin(azimuth), distance * np.cos(azimuth)
    latitude = LAT_DEG + north / KM_PER_DEGREE  # float64 here: converted below
    longitude = LON_DEG + east / (KM_PER_DEGREE * np.cos(np.radians(LAT_DEG)))
    arrays = dict(
        latitude_deg=np.asarray(latitude, np.float32),
        longitude_deg=np.asarray(longitude, np.float32),
        station_seed=np.arange(1, N_STATIONS + 1, dtype=np.uint64),  # not int64
        kappa_s=np.full(N_STATIONS, KAPPA_S, np.float32),
        q_frequency_exponent=np.full(N_STATIONS, Q_FREQUENCY_EXPONENT, np.float32))
    return arrays, east, north


def run(simulator, arrays, batch=4, workers=os.cpu_count()):
    """Every station's records, (3, n_station, n_time) in cm/s², from small batches on a thread
    pool: each batch releases the interpreter lock, so the batches run in parallel."""
    starts = range(0, len(arrays["station_seed"]), batch)
    with ThreadPoolExecutor(workers) as pool:
        parts = pool.map(lambda s: simulator.run_stations(
            **{name: values[s:s + batch] for name, values in arrays.items()}), starts)
        return np.concatenate(list(parts), axis=1)


def rjb_km(east, north):
    """Distance (km) from each station to the fault's surface projection, on a flat map."""
    strike = np.radians(STRIKE_DEG)
    along = east * np.sin(strike) + north * np.cos(strike)
    across = east * np.cos(strike) - north * np.sin(strike)  # the fault dips to this side
    outside_along = np.maximum(np.abs(along) - COLS * SUBFAULT_KM / 2, 0.0)
    width = ROWS * SUBFAULT_KM * np.cos(np.radians(DIP_DEG))
    return np.hypot(outside_along, np.maximum(np.maximum(-across, across - width), 0.0))


def main():
    simulator = orv.Simulator(config(), slip_model(), velocity_model())
    arrays, east, north = stations()
    acc = run(simulator, arrays)
    pga_g = np.abs(acc[:2]).max(axis=(0, 2)) / 980.665  # each station's larger horizontal peak
    rjb = rjb_km(east, north)
    print(f"records {acc.shape} {acc.dtype}, cm/s²")
    for lo, hi in ((0, 10), (10, 30), (30, 60), (60, 100)):
        inside = (rjb >= lo) & ((rjb < hi) | (hi == 100))
        print(f"Rjb {lo:>2} to {hi:>3} km: {inside.sum():>3} stations, "
              f"median PGA {np.median(pga_g[inside]):.3f} g")


if __name__ == "__main__":
    main()
