#!/usr/bin/python3
"""An EEG sensor study through vorn.mne and through MNE-Python, side by side:
20 subjects' evoked responses on BioSemi's 64-channel layout (the montage
MNE ships), an effect over the central channels near 100 ms, simulated with
MNE's own functions (mne.simulation.add_noise on an ad hoc covariance), and
one-sample spatio-temporal TFCE tests on channels x times with the channel
adjacency of mne.channels.find_ch_adjacency. The same call runs in vorn.mne
(exact TFCE, thousands of sign flips) and in MNE (stepped TFCE, as many
permutations as the time allows); both times are printed, and a figure of
both results is written.

    PYTHONPATH=build/python /usr/bin/python3 examples/mne_sensor_study.py

Settings (environment): VORN_DEMO_SHORT=1 runs fewer time points and
permutations and checks its own result; VORN_DEMO_THREADS sets vorn's
worker count (default: all cores); VORN_DEMO_OUT the folder of the figure
(default build/demo). Needs MNE-Python (Debian: python3-mne); no data is
downloaded.
"""

import os
import sys
import time

import numpy as np

import vorn.mne

try:
    import mne
except ImportError:
    print("MNE-Python is not installed (Debian: python3-mne): nothing to compare with")
    sys.exit(0)

short = os.environ.get("VORN_DEMO_SHORT", "0") == "1"
n_times = 100 if short else 200
n_vorn = 1000 if short else 5000
n_mne = 4 if short else 24
threads = int(os.environ["VORN_DEMO_THREADS"]) if os.environ.get("VORN_DEMO_THREADS") else -1
out_dir = os.environ.get("VORN_DEMO_OUT", os.path.join("build", "demo"))
mne.set_log_level("ERROR")

# The sensors: BioSemi's 64-channel cap and its neighbours (MNE's own files).
montage = mne.channels.make_standard_montage("biosemi64")
info = mne.create_info(montage.ch_names, 250.0, "eeg")
info.set_montage(montage)
adjacency, ch_names = mne.channels.find_ch_adjacency(info, "eeg")
pos = np.array([info["chs"][i]["loc"][:3] for i in range(len(ch_names))])

# 20 subjects: a response over the channels within 6 cm of Cz, peaking at
# 100 ms, of its own size in each subject, plus MNE's simulated sensor noise.
N, tmin = 20, -0.2
times = tmin + np.arange(n_times) / info["sfreq"]
near = np.linalg.norm(pos - pos[ch_names.index("Cz")], axis=1) < 0.06
shape_t = np.exp(-0.5 * ((times - 0.1) / 0.025) ** 2)
cov = mne.make_ad_hoc_cov(info)
rng = np.random.default_rng(30)
X = np.empty((N, n_times, len(ch_names)))
for s in range(N):
    signal = 0.25e-6 * rng.uniform(0.6, 1.4) * np.outer(near, shape_t)
    evoked = mne.EvokedArray(signal, info, tmin=tmin)
    evoked.set_eeg_reference(projection=True)
    mne.simulation.add_noise(evoked, cov, random_state=s)
    X[s] = evoked.data.T * 1e6  # subjects x times x channels, in microvolts

threshold = dict(start=0, step=0.2)
t0 = time.perf_counter()
t_vorn, _, p_vorn, H0_vorn = vorn.mne.spatio_temporal_cluster_1samp_test(
    X, threshold=threshold, n_permutations=n_vorn, tail=0, adjacency=adjacency, seed=1,
    n_jobs=threads)
s_vorn = time.perf_counter() - t0
t0 = time.perf_counter()
t_mne, _, p_mne, H0_mne = mne.stats.spatio_temporal_cluster_1samp_test(
    X, threshold=threshold, n_permutations=n_mne, tail=0, adjacency=adjacency, seed=1,
    n_jobs=1)
s_mne = time.perf_counter() - t0
print(f"{len(ch_names)} channels x {n_times} times, {N} subjects, one-sample TFCE "
      "(E = 0.5, H = 2)")
print(f"vorn.mne: {len(H0_vorn)} sign flips in {s_vorn:.2f} s "
      f"({1e3 * s_vorn / len(H0_vorn):.3f} ms each)")
print(f"MNE:      {len(H0_mne)} sign flips in {s_mne:.2f} s "
      f"({1e3 * s_mne / len(H0_mne):.1f} ms each), its TFCE stepped by 0.2")
workers = "all cores" if threads == -1 else f"{threads} threads"
print(f"per sign flip, MNE (one job) / vorn ({workers}): "
      f"{(s_mne / len(H0_mne)) / (s_vorn / len(H0_vorn)):.0f} x")

sig_vorn = p_vorn.reshape(n_times, -1) < 0.05
sig_mne = p_mne.reshape(n_times, -1) < 0.05
effect = np.outer(shape_t > 0.05, near)
print(f"vorn.mne: {int(sig_vorn.sum())} channel-times at p < 0.05 (corrected), "
      f"{int((sig_vorn & effect).sum())} of them in the simulated effect; smallest p "
      f"{float(p_vorn.min()):.4f}")
print(f"MNE:      {int(sig_mne.sum())} at p < 0.05 with its {len(H0_mne)} permutations "
      f"(smallest p it can give: {1 / len(H0_mne):.3f})")

import matplotlib  # noqa: E402

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

os.makedirs(out_dir, exist_ok=True)
png = os.path.join(out_dir, "vorn_mne_sensor_study.png")
order = np.argsort(pos[:, 1])  # channels front to back
fig, axes = plt.subplots(1, 2, figsize=(12, 5), sharey=True)
extent = [times[0] * 1e3, times[-1] * 1e3, len(ch_names) - 0.5, -0.5]
for ax, p, title in ((axes[0], p_vorn, f"vorn.mne, {len(H0_vorn)} sign flips, "
                                       f"{s_vorn:.1f} s"),
                     (axes[1], p_mne, f"MNE, {len(H0_mne)} sign flips, {s_mne:.1f} s")):
    logp = -np.log10(p.reshape(n_times, -1)[:, order].T)
    # One colour scale for both: up to the smallest p vorn's flips can give.
    im = ax.imshow(logp, aspect="auto", cmap="hot", vmin=0, vmax=np.log10(len(H0_vorn)),
                   extent=extent, interpolation="nearest")
    ax.set_title(title)
    ax.set_xlabel("time (ms)")
    fig.colorbar(im, ax=ax, label="-log10 p (TFCE, family-wise corrected)")
axes[0].set_ylabel("channel (front to back)")
axes[0].set_yticks(range(0, len(ch_names), 8))
axes[0].set_yticklabels([ch_names[i] for i in order[::8]])
fig.suptitle(f"{N} subjects, {len(ch_names)} channels x {n_times} times: the same test")
fig.savefig(png, dpi=100)
print(f"figure: {png}")

if short:
    # vorn finds the effect, and nothing away from it (beyond its edges).
    margin = np.outer(shape_t > 0.001, np.linalg.norm(pos - pos[ch_names.index("Cz")],
                                                      axis=1) < 0.09)
    far = sig_vorn & ~margin
    ok = (sig_vorn & effect).sum() > 0 and far.sum() == 0
    found = int((sig_vorn & effect).sum())
    print("check:", "ok" if ok else f"FAILED ({found} in the effect, {int(far.sum())} far from it)")
    sys.exit(0 if ok else 1)
