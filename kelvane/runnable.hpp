// What a simulator can run: the checks `Simulator::create` makes of a slip
// model, a prepared velocity model and a configuration before it builds
// anything, and the refusals they return.
//
// Each refusal is a small record with the values its message names and its
// own `display`, the message the module raises unchanged as a ValueError.
// The checks only read their arguments; the simulator calls them in a fixed
// order and returns the first refusal.
//
// Depths are km, positive down from the top of layer 0 (the air layer when
// the simulator inserted one); speeds km/s; moments dyne-cm.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvane/config.hpp"
#include "kelvane/input.hpp"
#include "kelvane/ray.hpp"
#include "kelvane/state.hpp"

namespace kelvane::runnable {

// ---- the refusals -----------------------------------------------------------

// Segments diced into subfaults of different sizes: the subfault size is one
// quantity for the whole run.
struct InconsistentSegments {
    std::size_t segment;         // index of the offending segment, from 0 (so at least 1)
    std::string_view dimension;  // "subfault_length_km" or "subfault_width_km" (static text)
    float found;                 // the offending segment's value (km)
    float expected;              // segment 0's value (km)

    friend bool operator==(const InconsistentSegments&, const InconsistentSegments&) = default;
};

// A segment whose origin (the middle of its top edge) names no place a fault
// can be laid out from: a latitude not strictly between −90° and 90° (at a
// pole no direction is east, so no strike can be measured; beyond them, or
// NaN, no point at all) or a longitude that is not finite. Its geometry to
// every station would be NaN.
struct UnplaceableSegment {
    std::size_t segment;  // index of the offending segment, from 0
    float latitude_deg;   // its origin's latitude (degrees)
    float longitude_deg;  // its origin's longitude (degrees)

    friend bool operator==(const UnplaceableSegment&, const UnplaceableSegment&) = default;
};

// Refusals of layered rays (any ray code but 0) name the first layered code
// of the ray set, in configuration order, and its first negative code, when
// it has one: no model serves a negative code (a station run faults at the
// first ray of it that it traces), so every remedy of such a refusal but ray
// type 0 alone also needs that code taken out.

// A non-empty ray set over a working model of one layer and a record of at
// least one sample: no layer lies below the receiver level for the site
// amplification every placed ray goes through. Layered rays also need a
// layer of positive thickness between the receivers and the half-space.
struct SingleLayerModel {
    float depth_km;  // depth of the only layer's bottom (km)
    double vp_km_s;  // its P speed (km/s)
    std::optional<std::int32_t> ray_code = std::nullopt;       // the first layered code, if any
    std::optional<std::int32_t> negative_code = std::nullopt;  // the first negative code, if any

    friend bool operator==(const SingleLayerModel&, const SingleLayerModel&) = default;
};

// A layered ray code over a working model none of whose layers below the
// receiver layer (layer 0) has positive thickness: no layered ray can be
// traced. The model's last layer is its half-space, whose thickness is not
// used, so the remedy is a layer added above it.
struct NoLayerBelowReceiver {
    std::size_t layer_count;  // layers of the working model, the air layer included
    std::int32_t ray_code;    // the first layered code of the ray set
    // The working model's first layer, which the remedy must not leave
    // burying the receivers (see `BuriedReceiver`).
    float first_thickness_km = 0.0f;  // km
    double first_vp_km_s = 0.0;       // km/s
    std::optional<std::int32_t> negative_code = std::nullopt;

    friend bool operator==(const NoLayerBelowReceiver&, const NoLayerBelowReceiver&) = default;
};

// A layered ray code over a working model whose first layer, at least the
// source gap (0.02 km) thick, got no air layer for its P speed of at most
// 0.01 km/s: the receivers lie at its bottom, while the layered rays'
// spreading measures a source's distance to the edges of its layer from a
// frame without that layer, which for a source the gap above an interface can
// leave no length or a negative one.
struct BuriedReceiver {
    float thickness_km;  // the first layer's thickness, the receivers' depth (km)
    double vp_km_s;      // its P speed (km/s)
    std::int32_t ray_code;  // the first layered code of the ray set
    std::optional<std::int32_t> negative_code = std::nullopt;

    friend bool operator==(const BuriedReceiver&, const BuriedReceiver&) = default;
};

// A layered ray code over a model with a layer of negative thickness.
struct NegativeThickness {
    std::size_t layer_index;  // the offending layer of the caller's model, from 0
    float thickness_km;       // its thickness (km)
    std::int32_t ray_code;    // the first layered code of the ray set
    std::optional<std::int32_t> negative_code = std::nullopt;

    friend bool operator==(const NegativeThickness&, const NegativeThickness&) = default;
};

// A positive total moment of which no subfault's raw weight exceeds the
// weight threshold: the moment cannot be shared among subfaults (each
// subfault's moment scale would be infinite, and so its window).
struct NoSubfaultCarriesMoment {
    float total_moment_dyn_cm;  // the slip model's total moment (dyne-cm)
    float weight_threshold;     // the raw weight a subfault must exceed (1)
    // The working model's first layer: a subfault whose centre lies in it
    // carries almost no moment when it is an air layer (the one the
    // simulator inserts, 0.1 mm thick, or a caller's own), which the remedy
    // names.
    float first_depth_km;   // depth of its bottom (km)
    double first_vp_km_s;   // its P speed (km/s)

    friend bool operator==(const NoSubfaultCarriesMoment&,
                           const NoSubfaultCarriesMoment&) = default;
};

// Why the layered rays of a subfault row below the model would start far
// above it. Below every interface a layered ray starts the source gap above
// the bottom of the deepest layer with thickness (the start layer), whatever
// the depth of the row.
//   at or above the receivers' level (the bottom of layer 0):
struct StartAtReceiverLevel {
    double receiver_depth_km;  // the receivers' level (km)

    friend bool operator==(const StartAtReceiverLevel&, const StartAtReceiverLevel&) = default;
};
//   above the top of the start layer, a layer thinner than the gap:
struct StartAboveItsLayer {
    double layer_top_km;        // the start layer's top (km)
    double layer_thickness_km;  // its thickness (km)

    friend bool operator==(const StartAboveItsLayer&, const StartAboveItsLayer&) = default;
};
//   less than 1 / `max_traced_depth_ratio` of the row's depth:
struct StartTooShallow {
    friend bool operator==(const StartTooShallow&, const StartTooShallow&) = default;
};
//   in a start layer slower than `min_start_speed_fraction` of the layer
//   that holds the row:
struct StartInSlowerLayer {
    double start_vsh_km_s;  // the start layer's shear speed (km/s)

    friend bool operator==(const StartInSlowerLayer&, const StartInSlowerLayer&) = default;
};
//   less than the gap below the top of the start layer, a layer thinner than
//   twice the gap (`StartNearLayerTop` refuses the same inside the model):
struct StartNearItsLayerTop {
    double layer_top_km;        // the start layer's top (km)
    double layer_thickness_km;  // its thickness (km)

    friend bool operator==(const StartNearItsLayerTop&, const StartNearItsLayerTop&) = default;
};
// (in the order they are checked)
using FarAboveReason = std::variant<StartAtReceiverLevel, StartAboveItsLayer, StartTooShallow,
                                    StartInSlowerLayer, StartNearItsLayerTop>;

// A layered ray code and a subfault row that carries moment below every
// interface, whose rays would be traced from far above it.
struct SourceFarAboveTrace {
    std::size_t segment;     // the row's segment, from 0
    std::size_t row;         // down-dip row of the offending subfaults, from 0
    float source_depth_km;   // depth of that row's subfault centres (km)
    double traced_depth_km;  // depth their layered rays would start from (km)
    double own_vsh_km_s;     // shear speed of the layer holding the centres (km/s)
    FarAboveReason reason;   // why that start is refused
    std::int32_t ray_code;   // the first layered code of the ray set
    std::optional<std::int32_t> negative_code = std::nullopt;

    friend bool operator==(const SourceFarAboveTrace&, const SourceFarAboveTrace&) = default;
};

// A layered ray code and a subfault row inside the model whose layered rays
// would start less than the source gap below the top of their layer. Every
// source is moved the gap off the interfaces of its layer, which a layer
// thinner than twice the gap cannot give: the search leaves the start the gap
// above the layer's bottom, so less than the gap below its top, and a ray
// that starts that near the top of the fastest layer it crosses keeps its ray
// parameter at its bound from the epicentre on. Its records then stop falling
// with range: from 1.01 km deep, under 1 km of 2 km/s, 20 m of 2.5 km/s over
// 2.8 and 3.5 km/s gave the direct ray 1.8, 16, 49, 376 and 3158 times the
// records of the same crust with that layer 50 m thick at 5, 30, 60, 150 and
// 300 km (30 m: 8 times at 300 km).
struct StartNearLayerTop {
    std::size_t segment;       // the row's segment, from 0
    std::size_t row;           // down-dip row of the offending subfaults, from 0
    float source_depth_km;     // depth of that row's subfault centres (km)
    std::size_t layer;         // the start layer in the caller's model, from 0
    float layer_depth_km;      // depth of its bottom (km)
    float layer_thickness_km;  // its thickness (km)
    std::int32_t ray_code;     // the first layered code of the ray set
    std::optional<std::int32_t> negative_code = std::nullopt;

    friend bool operator==(const StartNearLayerTop&, const StartNearLayerTop&) = default;
};

// A record whose sample count duration ÷ dt is more than
// `config::max_record_samples`: finite, or infinite only because duration ÷ dt
// overflows its 32-bit float (2^64 and more included, where the record's
// sample count saturates to the largest machine word). No record of it can be
// represented, and no batch of it either, not even an empty one.
struct RecordTooLong {
    float duration_s;  // the record's duration (s)
    float dt_s;        // its sample interval (s)

    friend bool operator==(const RecordTooLong&, const RecordTooLong&) = default;
};

// The messages of the refusals, as the module raises them unchanged.
std::string display(const InconsistentSegments& error);
std::string display(const UnplaceableSegment& error);
std::string display(const SingleLayerModel& error);
std::string display(const NoLayerBelowReceiver& error);
std::string display(const BuriedReceiver& error);
std::string display(const NegativeThickness& error);
std::string display(const NoSubfaultCarriesMoment& error);
std::string display(const SourceFarAboveTrace& error);
std::string display(const StartNearLayerTop& error);
std::string display(const RecordTooLong& error);

// A station position that names no place: a latitude outside −90…90 degrees
// or NaN, or a longitude that is not finite. Its geometry to every subfault,
// and so its record, would be NaN and zeros. (The poles are places: a
// station's azimuths are measured from it, not from them.)
enum class StationCoordinate : std::uint8_t { Latitude, Longitude };
struct UnplaceableStation {
    std::size_t station;           // its index in the batch, from 0
    StationCoordinate coordinate;  // the coordinate that names no place
    float value_deg;               // its value (degrees)

    friend bool operator==(const UnplaceableStation&, const UnplaceableStation&) = default;
};

// The message of `error`, naming the batch's array ("latitude_deg[3] is ...").
std::string display(const UnplaceableStation& error);

// ---- the checks -------------------------------------------------------------

// The dicing check: the first segment after segment 0 whose subfault length,
// then width, differs from segment 0's (a NaN never compares equal). A single
// segment is never checked.
std::optional<InconsistentSegments> dicing_mismatch(const input::StochModel& slip);

// The first segment of `slip` whose origin names no place.
std::optional<UnplaceableSegment> unplaceable_segment(const input::StochModel& slip);

// True when a station at `latitude_deg` and `longitude_deg` names a place:
// the latitude within −90…90 degrees, the longitude finite.
bool station_names_a_place(float latitude_deg, float longitude_deg);

// The first station of a batch whose position names no place: the
// latitudes are checked over the whole batch first, then the longitudes.
// Every `Simulator::run` of such a station faults, so callers check a batch
// with this before running it. The two lists are as long as each other.
std::optional<UnplaceableStation> unplaceable_station(std::span<const float> latitude_deg,
                                                      std::span<const float> longitude_deg);

// What the working layers `layers` (air layer included) lack for the ray set,
// for records of `ndata` samples; none when a station run can never fault on
// them, nor trace a layered ray from a receiver it has buried:
// - any ray over a single layer and a record of at least one sample
//   (`SingleLayerModel`);
// - a layered ray where no layer below the receiver layer has positive
//   thickness (`NoLayerBelowReceiver`), whatever the record's length: rays
//   are traced before they are placed;
// - a layered ray under a first layer at least the source gap thick that got
//   no air layer for its P speed (`BuriedReceiver`).
using CrustShortfall = std::variant<SingleLayerModel, NoLayerBelowReceiver, BuriedReceiver>;
std::optional<CrustShortfall> crust_shortfall(std::span<const state::InputLayer> layers,
                                              std::span<const config::RayType> rayset,
                                              std::size_t ndata);

// The first layer of the prepared model `prepared` (the caller's layers down
// to the half-space, before the air layer) whose thickness is negative, when
// the ray set has a layered code; none otherwise.
std::optional<NegativeThickness> negative_thickness(std::span<const state::InputLayer> prepared,
                                                    std::span<const config::RayType> rayset);

// The moment check on the slip normalisation's result: a positive total
// moment with no subfault above `weight_threshold` to carry it, over the
// working layers `layers` (not empty). (A zero, negative or NaN total gives
// NaN scales instead, and records that say so.)
std::optional<NoSubfaultCarriesMoment> unshared_moment(float total_moment_dyn_cm,
                                                       std::size_t subfault_count,
                                                       float weight_threshold,
                                                       std::span<const state::InputLayer> layers);

// The record check: `record` when its sample count is more than a record can
// hold, finite or overflowing its 32-bit quotient. An infinite record (dt 0,
// an infinite duration) is left to the station run, which faults on it; so
// are smaller counts, whose batches fail to allocate where their result does
// not fit in memory.
std::optional<RecordTooLong> record_too_long(const config::RecordParameters& record);

// Below every interface of the model, a layered ray starts the source gap
// above the bottom of the deepest layer with thickness, whatever the depth of
// its subfault centre; the ray's time, length and attenuation are then those
// of a source at that depth. A centre more than this many times as deep as
// that start is refused: near the epicentre the ray would be about that much
// too short and the record that much too strong (a 7 km cover over a centre
// at 9.5 km, 1.36 times as deep, passes; 300 m over a centre at 5 km, 18
// times, does not).
inline constexpr double max_traced_depth_ratio = 2.0;

// The ray from such a start runs in the start layer, not in the layer that
// holds the centre (the half-space), and at long range horizontally at the
// fastest speed it crosses: a start layer slower than the centre's own layer
// slows and attenuates it, the more so with range. A start layer of less than
// this fraction of that layer's shear speed is refused: 0.6 km/s of soil over
// a 3.5 km/s half-space left a twentieth of the ray at 10 km, and nothing from
// 30 km on, of what the same subfault gives in the model extended below the
// fault. (At this fraction the ray kept 0.3 to 1.2 of it at 30 km and 0.02 to
// 0.1 at 150 km; at 0.86, 0.6 to 0.8 at 150 km.)
inline constexpr double min_start_speed_fraction = 0.5;

// Why the layered rays of a subfault centre `depth_km` deep, held by layer
// `own_layer` of the working layers `layers` (the station run's
// `source_layer_for`), which start at `placement` (as `ray::place_source`
// gives it), would start far above it: below the model, at or above the
// receivers' level, above the top of the deepest layer with thickness (a
// layer thinner than the gap: the first leg of every ray would then have a
// negative length), at less than 1 / `max_traced_depth_ratio` of the
// centre's depth, in a layer slower than `min_start_speed_fraction` of
// `own_layer`, or less than the gap below the top of the deepest layer with
// thickness (a layer thinner than twice the gap), checked in that order. None
// for a centre inside the model, which starts inside or next to its own layer
// (`refused_layered_start` judges those), and for a NaN depth,
// which has no depth to compare.
std::optional<FarAboveReason> start_far_above(std::span<const state::Layer> layers, float depth_km,
                                              std::size_t own_layer,
                                              const ray::SourcePlacement& placement);

// A subfault row that the station run traces: one that carries moment.
struct TracedRow {
    std::size_t segment;  // position in the slip model, from 0
    std::size_t row;      // down-dip row, from 0
    float depth_km;       // depth of the row's subfault centres (km)
    std::size_t layer;    // the working layer holding them (`source_layer_for`)
};

// The refusal of a row's layered rays over the working layers `layers` by
// where they would start, each row's start placed once: the first of `rows`
// (in their order) whose rays would start far above it (`start_far_above`),
// else the first inside the model whose rays would start in a layer thinner
// than twice the gap, so less than the gap below its top
// (`StartNearLayerTop`); none when the ray set has no layered code.
// `inserted_layers` is the number of layers the simulator put in front of the
// caller's (1 for the air layer, or 0), so that the message names the
// caller's layer.
using LayeredStartRefusal = std::variant<SourceFarAboveTrace, StartNearLayerTop>;
std::optional<LayeredStartRefusal> refused_layered_start(std::span<const TracedRow> rows,
                                                         std::span<const state::Layer> layers,
                                                         std::span<const config::RayType> rayset,
                                                         std::size_t inserted_layers);

}  // namespace kelvane::runnable
