% vorn demo: a synthetic one-sample study analysed with TFCE and sign-flip
% permutations.
%
%   20 subjects of smooth Gaussian noise on a 46 x 55 x 46 grid of 2 mm
%   voxels, inside an ellipsoidal "brain" mask, with one blob of true
%   signal added to every subject. The script
%     1. fits the one-sample model (X = ones(N,1), Beta = the mean over
%        subjects) and gets the residual sums of squares from vornfit,
%        giving the t-map;
%     2. enhances the t-map with vornmap (E = 0.5, H = 2);
%     3. runs sign-flip permutations: each permutation flips the signs of
%        some subjects, recomputes t (again through vornfit) as one column
%        of a batch, and vornstack enhances the whole batch; the maximum of
%        |TFCE| of each column builds the null distribution of the maximum;
%     4. turns it into family-wise corrected p-values (two-sided), prints a
%        table of the significant clusters and writes a PNG figure;
%     5. checks its own result: the blob is found (p < 0.05) and nothing
%        far from it is significant. It stops with an error otherwise.
%
% Run from the repository root, with the built modules on the path:
%   octave-cli --no-history --eval "addpath(fullfile(pwd, 'build', 'octave')); run examples/demo.m"
% or simply: make demo
%
% Settings, each an environment variable (or a variable of the same name in
% lower case set before running the script):
%   VORN_DEMO_SHORT=1        small grid and 200 permutations: a few seconds
%   VORN_DEMO_PERMS=n        number of permutations (default 1000; the
%                            unpermuted data count as the first)
%   VORN_DEMO_GRID=full      the 91 x 109 x 91 grid instead of 46 x 55 x 46
%   VORN_DEMO_THREADS=n      worker threads for vornstack (default: cores)
%   VORN_DEMO_OUT=dir        where the figure goes (default: current folder)

demo_t0 = tic;

% ---------------------------------------------------------------- settings
cfg = struct('short', '', 'perms', '', 'grid', '', 'threads', '', 'out', '');
names = fieldnames(cfg);
for k = 1:numel(names)
  var = ['vorn_demo_' names{k}];
  if exist(var, 'var')
    v = eval(var);
    if isnumeric(v) || islogical(v), v = num2str(double(v)); end
    cfg.(names{k}) = v;
  else
    cfg.(names{k}) = getenv(upper(var));
  end
end
is_short = any(strcmp(cfg.short, {'1', 'true', 'yes'}));

if is_short
  dims = [24 28 24];  n_perm = 200;  batch = 50;
elseif strcmp(cfg.grid, 'full')
  dims = [91 109 91]; n_perm = 1000; batch = 16;
else
  dims = [46 55 46];  n_perm = 1000; batch = 50;
end
if ~isempty(cfg.perms), n_perm = str2double(cfg.perms); end
if exist('OCTAVE_VERSION', 'builtin')
  n_threads = nproc;
else
  n_threads = feature('numcores');
end
if ~isempty(cfg.threads), n_threads = str2double(cfg.threads); end
out_dir = cfg.out;
if isempty(out_dir), out_dir = pwd; end

n_subj = 20;          % subjects
voxel_mm = 2;         % voxel size
fwhm_vox = 3;         % smoothness of the noise, in voxels (6 mm)
E = 0.5; H = 2;       % the usual TFCE exponents for volumes
alpha = 0.05;         % family-wise error rate

% The blob: centre, width and height (in noise standard deviations),
% scaled with the grid so the short setting has a blob of the same shape.
scale = dims(1) / 46;
blob_centre = round([0.66 0.40 0.56] .* dims);
blob_sigma = 3 * max(scale, 0.7);    % voxels
blob_height = 1.0;                    % effect size at the centre
far_vox = 3 * blob_sigma + fwhm_vox;  % "far from the blob", voxels

fprintf('vorn demo: %d subjects, grid %d x %d x %d of %g mm voxels, %d permutations, %d threads\n', ...
        n_subj, dims, voxel_mm, n_perm, n_threads);

% ------------------------------------------------------------- simulation
rng(20240611);
[gx, gy, gz] = ndgrid(1:dims(1), 1:dims(2), 1:dims(3));
c0 = (dims + 1) / 2;
mask = ((gx - c0(1)) / (0.46 * dims(1))).^2 + ((gy - c0(2)) / (0.46 * dims(2))).^2 + ...
       ((gz - c0(3)) / (0.44 * dims(3))).^2 <= 1;
in_mask = find(mask);
n_vox = numel(in_mask);

sigma = fwhm_vox / (2 * sqrt(2 * log(2)));
r = ceil(3 * sigma);
kern = exp(-(-r:r).^2 / (2 * sigma^2));
kern = kern / sqrt(sum(kern.^2));     % unit variance after three passes

blob = blob_height * exp(-((gx - blob_centre(1)).^2 + (gy - blob_centre(2)).^2 + ...
                           (gz - blob_centre(3)).^2) / (2 * blob_sigma^2));
Y = zeros(n_vox, n_subj, 'single');   % voxels x subjects
for s = 1:n_subj
  noise = randn(dims + 2 * r);
  noise = convn(noise, kern(:), 'same');
  noise = convn(noise, reshape(kern, 1, []), 'same');
  noise = convn(noise, reshape(kern, 1, 1, []), 'same');
  noise = noise(r + 1:end - r, r + 1:end - r, r + 1:end - r);
  Y(:, s) = single(noise(in_mask) + blob(in_mask));
end
fprintf('  %d voxels in the mask; blob at voxel [%d %d %d], sigma %.1f voxels, height %.1f sd\n', ...
        n_vox, blob_centre, blob_sigma, blob_height);

% ------------------------------------------------------------- the t-map
% One-sample model: X = ones(N,1); Beta = mean over subjects (the least
% squares fit); vornfit gives the residual sum of squares of every voxel.
X = ones(n_subj, 1);
Beta = mean(Y, 2);
ResSS = vornfit(Y, Beta, X);
t = double(Beta) ./ sqrt(ResSS / (n_subj - 1) / n_subj);
t_map = zeros(dims, 'single');
t_map(in_mask) = single(t);
fprintf('  t-map: max %.2f, min %.2f\n', max(t_map(:)), min(t_map(:)));

% ------------------------------------------------------------- its TFCE
tfce = vornmap(t_map, E, H);          % calc_neg defaults to 1
fprintf('  TFCE:  max %.1f, min %.1f\n', max(tfce(:)), min(tfce(:)));

% ------------------------------------------------------------- permutations
% Column 1 is the unpermuted data; the others flip the signs of a random
% subset of subjects (under the null, each subject's map is symmetric).
flips = ones(n_subj, n_perm);
flips(:, 2:end) = 2 * (rand(n_subj, n_perm - 1) > 0.5) - 1;
max_null = zeros(n_perm, 1);
fprintf('  permutations:');
t_perm = tic;
for first = 1:batch:n_perm
  cols = first:min(first + batch - 1, n_perm);
  T = zeros(prod(dims), numel(cols), 'single');
  for c = 1:numel(cols)
    Yp = Y .* single(flips(:, cols(c))');        % flip subjects
    Bp = mean(Yp, 2);
    Rp = vornfit(Yp, Bp, X);
    T(in_mask, c) = single(double(Bp) ./ sqrt(Rp / (n_subj - 1) / n_subj));
  end
  S = vornstack(T, E, H, 1, dims, min(n_threads, numel(cols)));
  if first == 1 && ~isequal(S(:, 1), tfce(:))
    error('vorn:demo', 'vornstack and vornmap disagree on the unpermuted map.');
  end
  max_null(cols) = max(abs(S), [], 1);
  if floor(10 * cols(end) / n_perm) > floor(10 * (first - 1) / n_perm)
    fprintf(' %d', cols(end));      % about every tenth of the way
  end
  if exist('OCTAVE_VERSION', 'builtin'), fflush(stdout); end
end
fprintf('  (%.1f s)\n', toc(t_perm));
clear T S

% ------------------------------------------------------------- p-values
% Corrected p of a voxel: the share of permutations whose maximum |TFCE|
% reaches the voxel's |TFCE| (the unpermuted data count as one of them).
q = sort(max_null);
fprintf('  null of the maximum |TFCE|: median %.1f, 95th percentile %.1f, observed max %.1f\n', ...
        q(ceil(0.5 * n_perm)), q(ceil(0.95 * n_perm)), max(abs(tfce(:))));
a = abs(double(tfce(in_mask)));
p = ones(n_vox, 1);
for first = 1:10000:n_vox
  idx = first:min(first + 9999, n_vox);
  p(idx) = sum(bsxfun(@ge, max_null', a(idx)), 2) / n_perm;
end
p_map = ones(dims);
p_map(in_mask) = p;
sig = p_map < alpha;

% ------------------------------------------------------------- clusters
% 26-connected clusters of significant voxels of one sign.
pad = false(dims + 2);
pad(2:end - 1, 2:end - 1, 2:end - 1) = sig & (t_map > 0);
pad_neg = false(dims + 2);
pad_neg(2:end - 1, 2:end - 1, 2:end - 1) = sig & (t_map < 0);
[ox, oy, oz] = ndgrid(-1:1, -1:1, -1:1);
pd = dims + 2;
offsets = ox(:) + pd(1) * (oy(:) + pd(2) * oz(:));
offsets(offsets == 0) = [];
offsets = offsets';
labels = zeros(pd);
n_clusters = 0;
for part = {pad, pad_neg}
  P = part{1};
  seeds = find(P);
  for seed = seeds'
    if labels(seed) ~= 0, continue; end
    n_clusters = n_clusters + 1;
    labels(seed) = n_clusters;
    front = seed;
    while ~isempty(front)
      nb = unique(bsxfun(@plus, front(:), offsets));
      nb = nb(P(nb) & labels(nb) == 0);
      labels(nb) = n_clusters;
      front = nb;
    end
  end
end
labels = labels(2:end - 1, 2:end - 1, 2:end - 1);

fprintf('\n  %d significant cluster(s) at p(FWE) < %.2f (two-sided):\n', n_clusters, alpha);
fprintf('  %7s %8s %10s %16s %18s %7s %8s %9s\n', 'cluster', 'voxels', 'mm^3', ...
        'peak voxel', 'peak mm', 'peak t', 'p(FWE)', 'from blob');
far_hits = 0;
blob_p = 1;
for k = 1:n_clusters
  members = find(labels == k);
  [~, m] = max(abs(t_map(members)));
  [pi_, pj, pk] = ind2sub(dims, members(m));
  peak = [pi_ pj pk];
  peak_mm = (peak - c0) * voxel_mm;
  dist = sqrt(sum((peak - blob_centre).^2));
  [vx, vy, vz] = ind2sub(dims, members);
  far = sqrt((vx - blob_centre(1)).^2 + (vy - blob_centre(2)).^2 + (vz - blob_centre(3)).^2) > far_vox;
  far_hits = far_hits + sum(far);
  if dist <= far_vox, blob_p = min(blob_p, min(p_map(members))); end
  fprintf('  %7d %8d %10d %16s %18s %7.2f %8.4f %6.1f mm\n', k, numel(members), ...
          numel(members) * voxel_mm^3, sprintf('[%d %d %d]', peak), ...
          sprintf('[%.0f %.0f %.0f]', peak_mm), t_map(members(m)), min(p_map(members)), ...
          dist * voxel_mm);
end

% ------------------------------------------------------------- figure
% Top row: the t-map on four axial slices around the blob (blue negative,
% red positive). Bottom row: the mask in grey, significant voxels coloured
% by -log10 p(FWE), from dark red (p = 0.05) to yellow (the smallest p).
zs = unique(min(max(blob_centre(3) + round([-1.5 -0.5 0.5 1.5] * blob_sigma), 1), dims(3)));
up = max(1, round(4 / scale));        % pixels per voxel
tmax = max(abs(t_map(:)));
lp_max = log10(n_perm);
rows = {[], []};
for z = zs
  ts = rot90(double(t_map(:, :, z))) / tmax;
  rgb1 = cat(3, min(1, 1 + ts), 1 - abs(ts), min(1, 1 - ts));
  rgb1(repmat(~rot90(mask(:, :, z)), [1 1 3])) = 0;
  lp = rot90(-log10(p_map(:, :, z)));
  x = min(1, max(0, (lp + log10(alpha)) / (lp_max + log10(alpha)))) * 0.67 + 0.33;
  hot = cat(3, min(1, 3 * x), min(1, max(0, 3 * x - 1)), min(1, max(0, 3 * x - 2)));
  grey = repmat(0.35 * double(rot90(mask(:, :, z))), [1 1 3]);
  s3 = repmat(rot90(sig(:, :, z)), [1 1 3]);
  rgb2 = grey;
  rgb2(s3) = hot(s3);
  gap = ones(size(rgb1, 1), 1, 3);
  rows{1} = [rows{1}, gap, rgb1];
  rows{2} = [rows{2}, gap, rgb2];
end
img = [rows{1}; ones(1, size(rows{1}, 2), 3); rows{2}];
img = img(:, 2:end, :);
img = img(kron(1:size(img, 1), ones(1, up)), kron(1:size(img, 2), ones(1, up)), :);
if ~exist(out_dir, 'dir'), mkdir(out_dir); end
fig_path = fullfile(out_dir, 'vorn_demo.png');
imwrite(uint8(round(255 * img)), fig_path);
fprintf('\n  figure: %s\n', fig_path);
fprintf('    top: t-map, axial slices z = %s (blue < 0 < red, |t| up to %.1f)\n', mat2str(zs), tmax);
fprintf('    bottom: voxels with p(FWE) < %.2f, red (p = %.2f) to yellow (p = %.4f)\n', ...
        alpha, alpha, 1 / n_perm);

% ------------------------------------------------------------- self-check
fprintf('\n  check: blob found with p(FWE) = %.4f (needs < %.2f); %d significant voxel(s) farther than %.0f mm from it (needs 0)\n', ...
        blob_p, alpha, far_hits, far_vox * voxel_mm);
if ~(blob_p < alpha) || far_hits > 0
  error('vorn:demo', 'vorn demo: the result is not what the simulation put in.');
end
fprintf('vorn demo: passed in %.1f s\n', toc(demo_t0));
