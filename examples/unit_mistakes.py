"""What inputs in the wrong unit give: the README's first example, run once as written and once
for each mistake, printing each run's record length and peaks, or the exception it raises.

    PYTHONPATH=build/python /usr/bin/python3 examples/unit_mistakes.py

Nothing in a number says its unit, so most mistakes pass the constructors and give records
that are wrong by orders of magnitude, zeros, or a few samples; some look plausible.
"""

import numpy as np

import _orvinta as orv

GRID = (2, 3)  # (down dip, along strike)
SEGMENT = dict(
    longitude_deg=-118.5, latitude_deg=34.2, strike_deg=20.0, dip_deg=45.0, rake_deg=90.0,
    top_depth_km=1.0, subfault_length_km=2.0, subfault_width_km=2.0,
    hypocentre_along_strike_km=3.0, hypocentre_down_dip_km=2.0,
    slip=np.full(GRID, 100.0, np.float32), rise_time_s=np.ones(GRID, np.float32),
    rupture_time_s=np.zeros(GRID, np.float32), stress_drop_bars=np.full(GRID, 200.0, np.float32))
CRUST = dict(
    thickness_km=np.asarray([2, 10, 20, 0], np.float32),
    vp_km_s=np.asarray([4.0, 6.0, 6.6, 8.0], np.float64),
    vsh_km_s=np.asarray([2.3, 3.5, 3.8, 4.6], np.float64),
    density_g_cm3=np.asarray([2.4, 2.7, 2.9, 3.3], np.float64),
    quality_factor_p=np.asarray([230, 350, 380, 460], np.float32),
    quality_factor_s=np.asarray([115, 175, 190, 230], np.float32), vs_moho_km_s=4.5)
RECORD = dict(duration_s=40.0, dt=0.01)
STATION = dict(
    latitude_deg=np.asarray([34.3], np.float32), longitude_deg=np.asarray([-118.4], np.float32),
    station_seed=np.asarray([42], np.uint64), kappa_s=np.asarray([0.04], np.float32),
    q_frequency_exponent=np.asarray([0.45], np.float32))

# (the mistake, changes to the segment, the crust, the record, the station)
MISTAKES = [
    ("as written", {}, {}, {}, {}),
    ("speeds in m/s (vs_moho_km_s 4500)", {},
     dict(vp_km_s=CRUST["vp_km_s"] * 1000, vsh_km_s=CRUST["vsh_km_s"] * 1000, vs_moho_km_s=4500.0), {}, {}),
    ("density in kg/m³", {}, dict(density_g_cm3=CRUST["density_g_cm3"] * 1000), {}, {}),
    ("thicknesses in m", {}, dict(thickness_km=CRUST["thickness_km"] * 1000), {}, {}),
    ("top_depth_km in m (1000)", dict(top_depth_km=1000.0), {}, {}, {}),
    ("subfault sizes in m (2000)", dict(subfault_length_km=2000.0, subfault_width_km=2000.0), {}, {}, {}),
    ("stress drop in MPa (20 for 200 bars)", dict(stress_drop_bars=np.full(GRID, 20.0, np.float32)),
     {}, {}, {}),
    ("slip in m (1 for 100 cm)", dict(slip=np.full(GRID, 1.0, np.float32)), {}, {}, {}),
    ("kappa in ms (40)", {}, {}, {}, dict(kappa_s=np.asarray([40.0], np.float32))),
    ("dt in ms (10)", {}, {}, dict(dt=10.0), {}),
    ("latitude and longitude swapped", {}, {}, {},
     dict(latitude_deg=STATION["longitude_deg"], longitude_deg=STATION["latitude_deg"])),
]


def run(segment, crust, record, station):
    config = orv.HfConfig(
        source=orv.SourceParameters(corner_frequency_constant=2.1, corner_frequency_alpha=0.1,
                                    rupture_velocity_fraction=0.8, rupture_velocity_shallow=0.6,
                                    rupture_velocity_deep=1.0, rupture_velocity_sigma=0.1),
        path=orv.PathParameters(rayset=[1, 2], path_duration_model=11),
        site=orv.SiteParameters(fmax_hz=10.0),
        record=orv.RecordParameters(**dict(RECORD, **record)))
    sim = orv.Simulator(config, orv.SlipModel([orv.FaultSegment(**dict(SEGMENT, **segment))]),
                        orv.VelocityModel1D(**dict(CRUST, **crust)))
    return sim.run_stations(**dict(STATION, **station))


def main():
    for name, *changes in MISTAKES:
        try:
            acc = run(*changes)
        except ValueError as error:
            print(f"{name}: ValueError: {str(error)[:100]}...")
            continue
        peak = np.abs(acc).max(axis=2)[:, 0] if acc.shape[2] else np.zeros(3)
        print(f"{name}: {acc.shape[2]} samples; peaks 090 {peak[0]:.3g}, 000 {peak[1]:.3g}, "
              f"vertical {peak[2]:.3g} cm/s²")


if __name__ == "__main__":
    main()
