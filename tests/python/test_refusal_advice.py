"""Every refusal of `Simulator` says what to change, and the input changed as
its message says is accepted and runs: one pair of inputs per kind of
refusal and per reason of the refusal of subfaults below the model."""

import numpy as np
import pytest

import _orvinta as o
import support
from test_layered_ray_crusts import crust, row

F32 = np.float32


def build(segments=None, layers=None, **config):
    """A simulator of `support`'s defaults with these segments, velocity model
    and configuration overrides."""
    return o.Simulator(support.config(**config), o.SlipModel(segments or [support.segment()]),
                       layers or support.velocity_model())


def layers(thickness_km, vp_km_s, vs_moho_km_s=9.0):
    """Layers of `thickness_km` and `vp_km_s`, shear speed vp / 1.7."""
    n = len(thickness_km)
    vp = np.array(vp_km_s, float)
    return support.velocity_model(
        thickness_km=np.array(thickness_km, F32), vp_km_s=vp, vsh_km_s=vp / 1.7,
        density_g_cm3=np.full(n, 2.7), quality_factor_p=np.full(n, 200.0, F32),
        quality_factor_s=np.full(n, 100.0, F32), vs_moho_km_s=vs_moho_km_s)


def one_layer(thickness_km):
    return layers([thickness_km], [5.0])


# (case, the refused input, what its message advises, that input changed as advised)
ADVICE = [
    ("segments diced differently",
     lambda: build([support.segment(), support.segment(subfault_length_km=3.0)]),
     "every segment must be diced the same way",
     lambda: build([support.segment(), support.segment(subfault_length_km=2.0)])),
    ("a segment origin with latitude and longitude swapped",
     lambda: build([support.segment(latitude_deg=-118.0, longitude_deg=34.0)]),
     "latitude and longitude may be swapped",
     lambda: build([support.segment(latitude_deg=34.0, longitude_deg=-118.0)])),
    ("a single layer, given a second",
     lambda: build(layers=one_layer(0.0)), "a model needs a second layer",
     lambda: build(layers=layers([0.0, 0.0], [5.0, 6.0]), rayset=(0,))),
    ("a single layer, made deeper than 0.001 km",
     lambda: build(layers=one_layer(0.0), rayset=(0,)),
     "or a first layer deeper than 0.001 km with a P speed above 0.01 km/s",
     lambda: build(layers=one_layer(5.0), rayset=(0,))),
    ("no layer with thickness below the receivers",
     lambda: build(layers=one_layer(5.0)), "needs one of positive thickness",
     lambda: build(layers=layers([5.0, 0.0], [5.0, 6.0]))),
    ("a buried receiver, its layer made thinner than 0.02 km",
     lambda: build(layers=layers([3.0, 10.0, 0.0], [0.005, 5.0, 6.0])),
     "a first layer thinner than 0.02 km",
     lambda: build(layers=layers([0.019, 10.0, 0.0], [0.005, 5.0, 6.0]))),
    ("a buried receiver, its layer given a P speed above 0.01 km/s",
     lambda: build(layers=layers([3.0, 10.0, 0.0], [0.005, 5.0, 6.0])),
     "or with a P speed above 0.01 km/s",
     lambda: build(layers=layers([3.0, 10.0, 0.0], [0.5, 5.0, 6.0]))),
    ("a negative thickness",
     lambda: build(layers=layers([2.0, -1.0, 10.0, 0.0], [4.0, 5.0, 6.0, 7.0])),
     "give every layer a thickness of 0 or more",
     lambda: build(layers=layers([2.0, 0.0, 10.0, 0.0], [4.0, 5.0, 6.0, 7.0]))),
    ("a moment no subfault carries",
     lambda: build([support.segment(slip=support.grid(3e-7))]),
     "give at least one subfault below it (deeper than 0.0001 km) slip enough for a weight above "
     "0.001",
     lambda: build([support.segment(slip=support.grid(1e-4))])),
    ("a record longer than a record holds",
     lambda: build(duration_s=1e18, dt=1.0), "shorten the duration or lengthen dt",
     lambda: build(duration_s=60.0, dt=1.0 / 64)),
]

# Subfaults below the model, one per reason: the model extended below the
# fault with a layer slower than vs_moho_km_s, as the message says.
EXTEND = "extend the velocity model below the fault, so that its last interface lies deeper"
BELOW_MODEL = [
    ("at the receivers' level", ((0.005, 0), (0.6, 4.0)), 3.0, "at or above the receivers' level"),
    ("above its layer", ((3.0, 0.0001, 0), (3.0, 3.3, 3.6)), 4.0, "above the top"),
    ("less than half the depth", ((1.0, 0), (3.0, 3.5)), 2.5, "less than half their depth"),
    ("a slower layer", ((0.1, 0), (0.6, 3.5)), 0.15, "in a layer of shear speed 0.6 km/s"),
    ("near its layer's top", ((1.0, 0.03, 0), (2.0, 3.0, 3.5)), 1.5, "less than 0.02 km below"),
    ("below the Moho", ((2, 6, 8, 0), (2.6, 3.45, 3.75, 4.5)), 34.0, "less than half their depth"),
]
for case, (thickness, vs), centre_km, reason in BELOW_MODEL:
    moho = 4.5 if case == "below the Moho" else 9.0
    extended = (list(thickness[:-1]) + [centre_km + 5.0, 0], list(vs[:-1]) + [vs[-1] - 0.01, vs[-1]])
    ADVICE.append((
        f"a subfault below the model: {case}",
        lambda t=thickness, v=vs, c=centre_km, m=moho: build([row(c)], crust(t, v, vs_moho_km_s=m),
                                                             rayset=(1, 2)),
        reason,
        lambda t=extended, c=centre_km, m=moho: build([row(c)], crust(*t, vs_moho_km_s=m),
                                                      rayset=(1, 2))))


@pytest.mark.parametrize("case, refused, advice, followed", ADVICE, ids=[c[0] for c in ADVICE])
def test_the_advice_of_every_refusal_is_accepted_when_followed(case, refused, advice, followed):
    with pytest.raises(ValueError) as raised:
        refused()
    assert advice in str(raised.value)
    if case.startswith("a subfault below the model"):
        assert EXTEND in str(raised.value)
    acc = followed().run_stations(**support.stations(1))
    assert np.isfinite(acc).all() and acc.any()
