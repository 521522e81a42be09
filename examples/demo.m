% vorn demo: a synthetic one-sample study in one call of vornperm.
%
%   20 subjects of smooth Gaussian noise on a 46 x 55 x 46 grid of 2 mm
%   voxels, inside an ellipsoidal "brain" mask, with one blob of true signal
%   added to every subject. One call of vornperm fits the one-sample model,
%   enhances the t-map with TFCE (E = 0.5, H = 2) and corrects it with
%   sign flips (the default scheme for one constant column). The script then
%   prints a table of the significant clusters, writes a figure, and checks
%   its own result: the blob is found (p < 0.05) and nothing far from it is
%   significant. It stops with an error otherwise.
%
% Run from the repository root, with the built modules on the path:
%   octave-cli --no-history --eval "addpath(fullfile(pwd, 'build', 'octave')); run examples/demo.m"
% or simply: make demo
%
% Settings, each an environment variable (or a variable of the same name in
% lower case set before running the script):
%   VORN_DEMO_SHORT=1        small grid and 200 rearrangements: seconds
%   VORN_DEMO_PERMS=n        rearrangements (default 1000, the data included)
%   VORN_DEMO_GRID=full      the 91 x 109 x 91 grid instead of 46 x 55 x 46
%   VORN_DEMO_THREADS=n      threads (default: cores)
%   VORN_DEMO_OUT=dir        where the figure goes (default: current folder)

demo_t0 = tic;
cfg = struct('short', '', 'perms', '', 'grid', '', 'threads', '', 'out', '');
for name = fieldnames(cfg)'
  var = ['vorn_demo_' name{1}];
  if exist(var, 'var'), cfg.(name{1}) = num2str(eval(var)); else, cfg.(name{1}) = getenv(upper(var)); end
end
if any(strcmp(cfg.short, {'1', 'true', 'yes'}))
  dims = [24 28 24];  n_perm = 200;
elseif strcmp(cfg.grid, 'full')
  dims = [91 109 91]; n_perm = 1000;
else
  dims = [46 55 46];  n_perm = 1000;
end
if ~isempty(cfg.perms), n_perm = str2double(cfg.perms); end
out_dir = cfg.out;
if isempty(out_dir), out_dir = pwd; end
n_subj = 20; voxel_mm = 2; fwhm_vox = 3; alpha = 0.05;

% ---------------------------------------------------------------- data
rng(20240611);
scale = dims(1) / 46;
blob_centre = round([0.66 0.40 0.56] .* dims);
blob_sigma = 3 * max(scale, 0.7);                  % voxels
far_vox = 3 * blob_sigma + fwhm_vox;               % "far from the blob"
[gx, gy, gz] = ndgrid(1:dims(1), 1:dims(2), 1:dims(3));
c0 = (dims + 1) / 2;
mask = ((gx - c0(1)) / (0.46 * dims(1))).^2 + ((gy - c0(2)) / (0.46 * dims(2))).^2 + ...
       ((gz - c0(3)) / (0.44 * dims(3))).^2 <= 1;
blob = exp(-((gx - blob_centre(1)).^2 + (gy - blob_centre(2)).^2 + (gz - blob_centre(3)).^2) ...
           / (2 * blob_sigma^2));
sigma = fwhm_vox / (2 * sqrt(2 * log(2)));
r = ceil(3 * sigma);
kern = exp(-(-r:r).^2 / (2 * sigma^2));
kern = kern / sqrt(sum(kern.^2));                  % unit variance after three passes
Y = zeros(prod(dims), n_subj, 'single');           % voxels x subjects
for s = 1:n_subj
  noise = convn(convn(convn(randn(dims + 2 * r), kern(:), 'same'), kern, 'same'), ...
                reshape(kern, 1, 1, []), 'same');
  noise = noise(r + 1:end - r, r + 1:end - r, r + 1:end - r);
  Y(:, s) = single((noise(:) + blob(:)) .* mask(:));
end

% ---------------------------------------------------------------- design
X = ones(n_subj, 1);                               % one sample: the mean
C = 1;                                             % is it above zero?
opts = struct('n_perm', n_perm, 'mask', mask(:));
if ~isempty(cfg.threads), opts.n_threads = str2double(cfg.threads); end
fprintf('vorn demo: %d subjects, grid %d x %d x %d (%d voxels in the mask), %d rearrangements\n', ...
        n_subj, dims, nnz(mask), n_perm);

% ---------------------------------------------------------------- the study
t0 = tic;
res = vornperm(Y, X, C, dims, opts);
fprintf('  vornperm: %.1f s; scheme %s, %d rearrangements%s\n', toc(t0), res.scheme, ...
        res.n_perm, repmat(' (all of them)', 1, res.exhaustive));
t_map = reshape(res.t, dims);
p_map = reshape(res.p_fwe, dims);
sig = p_map < alpha;

% ---------------------------------------------------------------- table
% 26-connected clusters of significant voxels of one sign.
labels = zeros(dims);
n_cl = 0;
[ox, oy, oz] = ndgrid(-1:1);
for sgn = [1 -1]
  for seed = find(sig & sign(t_map) == sgn)'
    if labels(seed), continue; end
    n_cl = n_cl + 1;
    labels(seed) = n_cl;
    front = seed;
    while ~isempty(front)
      [i, j, k] = ind2sub(dims, front);
      nb = [i(:) + ox(:)', j(:) + oy(:)', k(:) + oz(:)'];
      nb = reshape(nb, [], 3);
      nb = nb(all(nb >= 1 & nb <= dims, 2), :);
      nb = unique(sub2ind(dims, nb(:, 1), nb(:, 2), nb(:, 3)));
      nb = nb(sig(nb) & sign(t_map(nb)) == sgn & labels(nb) == 0);
      labels(nb) = n_cl;
      front = nb;
    end
  end
end
fprintf('\n  %d significant cluster(s) at p(FWE) < %.2f (two-sided):\n', n_cl, alpha);
fprintf('  %7s %8s %16s %8s %8s %10s\n', 'cluster', 'voxels', 'peak voxel', 'peak t', 'p(FWE)', 'from blob');
far_hits = 0;
blob_p = 1;
for k = 1:n_cl
  members = find(labels == k);
  [~, m] = max(abs(t_map(members)));
  [pi_, pj, pk] = ind2sub(dims, members(m));
  [vx, vy, vz] = ind2sub(dims, members);
  dist = sqrt((vx - blob_centre(1)).^2 + (vy - blob_centre(2)).^2 + (vz - blob_centre(3)).^2);
  far_hits = far_hits + sum(dist > far_vox);
  if min(dist) <= far_vox, blob_p = min(blob_p, min(p_map(members))); end
  fprintf('  %7d %8d %16s %8.2f %8.4f %7.1f mm\n', k, numel(members), ...
          sprintf('[%d %d %d]', pi_, pj, pk), t_map(members(m)), min(p_map(members)), ...
          norm([pi_ pj pk] - blob_centre) * voxel_mm);
end

% ---------------------------------------------------------------- figure
% One axial slice through the strongest cluster's peak, seen from above:
% the grid's x axis runs from left (L) to right (R) across the page and its
% y axis from posterior (P, bottom) to anterior (A, top), so that the
% cross at the peak sits where the table puts it. Each panel is drawn as
% colours made here, so that voxels outside the mask are a neutral grey
% whatever the colour map: the t-map on a blue-white-red scale, and
% -log10 p(FWE) of the significant voxels over the subjects' mean map.
fig_path = fullfile(out_dir, 'vorn_demo.png');
warn = warning('off', 'all');            % the headless toolkit's notices
try
  if ~exist(out_dir, 'dir'), mkdir(out_dir); end
  peak = blob_centre;
  if n_cl > 0
    [~, m] = max(abs(t_map(:)) .* (labels(:) > 0));
    [peak(1), peak(2), peak(3)] = ind2sub(dims, m);
  end
  z = peak(3);
  inside = mask(:, :, z);
  outside_grey = [0.6 0.6 0.6];
  % Values to rows of a colour map between lo and hi, the voxels outside
  % the mask grey; then turned so that rows of the image are y, columns x.
  paint = @(v, lo, hi, cmap) reshape(cmap(1 + round((size(cmap, 1) - 1) * ...
                                     min(max((v(:) - lo) / (hi - lo), 0), 1)), :), [size(v) 3]);
  grey_out = @(rgb, in) rgb .* in + reshape(outside_grey, 1, 1, 3) .* ~in;
  u = linspace(0, 1, 32)';
  bwr = [u u ones(32, 1); ones(32, 1) flipud(u) flipud(u)];
  red_yellow = [ones(64, 1) linspace(0, 1, 64)' zeros(64, 1)];
  t_lim = max(abs(t_map(:)));
  lp_lim = [-log10(alpha) log10(res.n_perm)];
  mean_map = reshape(mean(Y, 2), dims);
  m_in = mean_map(:, :, z);
  m_lo = min(m_in(inside)); m_hi = max(m_in(inside));
  t_rgb = grey_out(paint(t_map(:, :, z), -t_lim, t_lim, bwr), inside);
  lp = -log10(p_map(:, :, z));
  s_in = sig(:, :, z);
  p_rgb = paint(m_in, m_lo - 0.25 * (m_hi - m_lo), m_hi, gray(64));
  p_rgb = grey_out(p_rgb .* ~s_in + paint(lp, lp_lim(1), lp_lim(2), red_yellow) .* s_in, inside);
  panels = {t_rgb, bwr, [-t_lim t_lim], sprintf('t (%d degrees of freedom)', n_subj - 1), ...
            sprintf('t, axial slice z = %d, seen from above', z); ...
            p_rgb, red_yellow, lp_lim, '-log_{10} p(FWE), TFCE', ...
            sprintf('p(FWE) < %.2f over the mean map', alpha)};
  f = figure('visible', 'off', 'position', [0 0 960 440], 'color', 'w');
  for q = 1:2
    subplot(1, 2, q);
    image(1:dims(1), 1:dims(2), permute(panels{q, 1}, [2 1 3]));
    axis xy image; hold on;
    plot(peak(1), peak(2), '+k', 'markersize', 14, 'linewidth', 1.5);
    % The colour bar spans the axes' own colour limits, 0 to 1, and is
    % labelled in the panel's units: limits set on axes that show colours
    % (not indices) would rescale those colours in Octave.
    colormap(gca, panels{q, 2});
    lim = panels{q, 3};
    ticks = linspace(lim(1), lim(2), 5);
    cb = colorbar; ylabel(cb, panels{q, 4});
    labels = arrayfun(@(v) sprintf('%.2g', v), ticks, 'uniformoutput', false);
    at = (ticks - lim(1)) / (lim(2) - lim(1));
    if exist('OCTAVE_VERSION', 'builtin'), set(cb, 'ytick', at, 'yticklabel', labels);
    else, set(cb, 'Ticks', at, 'TickLabels', labels); end   % MATLAB's colour bar object
    title(panels{q, 5});
    xlabel(sprintf('x (voxels of %d mm)', voxel_mm)); ylabel(sprintf('y (voxels of %d mm)', voxel_mm));
    % The orientation, inside the frame by each edge.
    lab = {'fontweight', 'bold', 'fontsize', 12, 'color', 'k'};
    text(1, dims(2) / 2, 'L', 'horizontalalignment', 'left', lab{:});
    text(dims(1), dims(2) / 2, 'R', 'horizontalalignment', 'right', lab{:});
    text(dims(1) / 2, dims(2), 'A', 'horizontalalignment', 'center', 'verticalalignment', 'top', lab{:});
    text(dims(1) / 2, 1, 'P', 'horizontalalignment', 'center', 'verticalalignment', 'bottom', lab{:});
  end
  if exist('OCTAVE_VERSION', 'builtin'), print(f, fig_path, '-dpngcairo'); else, print(f, fig_path, '-dpng'); end
  close(f);
  fprintf('\n  figure: %s (the cross at the peak voxel [%d %d %d])\n', fig_path, peak);
catch err
  fprintf('\n  figure skipped: %s\n', err.message);
end
warning(warn);

% ---------------------------------------------------------------- self-check
fprintf('\n  check: blob found with p(FWE) = %.4f (needs < %.2f); %d significant voxel(s) farther than %.0f mm from it (needs 0)\n', ...
        blob_p, alpha, far_hits, far_vox * voxel_mm);
if ~(blob_p < alpha) || far_hits > 0
  error('vorn:demo', 'vorn demo: the result is not what the simulation put in.');
end
fprintf('vorn demo: passed in %.1f s\n', toc(demo_t0));
