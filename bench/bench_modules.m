% Benchmarks of the three modules in the real host, run by scripts/bench:
%   octave-cli --no-history --eval "bench_modules(map_file, out_dir, quick, full)"
% map_file holds the smooth 91 x 109 x 91 single map (raw float32, column
% major) that the engine benchmark and the labelling reference also use.
% Each figure is the median of several runs; results go to stdout as
% "key value" lines and to data files for the plots. With full false (for a
% second run in a differently started host) only the figures that depend on
% the host's memory are taken: no plot data, no thread sweep, no vornfit.
function bench_modules(map_file, out_dir, quick, full)
  if nargin < 3, quick = false; end
  if nargin < 4, full = true; end
  dims = [91 109 91];
  fid = fopen(map_file, 'r');
  x = reshape(fread(fid, prod(dims), 'single=>single'), dims);
  fclose(fid);
  reps = 7;
  if quick, reps = 3; end

  % vornmap, both signs, on the whole map and on centred crops of it.
  t_full = timed(@() vornmap(x, 0.5, 2), reps);
  report('vornmap_both_signs_ms', 1e3 * t_full);
  if full
    scales = [0.25 0.4 0.55 0.7 0.85 1.0];
    fid = fopen(fullfile(out_dir, 'vornmap_size.dat'), 'w');
    for s = scales
      d = max(3, round(dims * s));
      lo = floor((dims - d) / 2) + 1;
      c = x(lo(1):lo(1)+d(1)-1, lo(2):lo(2)+d(2)-1, lo(3):lo(3)+d(3)-1);
      t = timed(@() vornmap(c, 0.5, 2), reps);
      fprintf(fid, '%d %.6f\n', numel(c), 1e3 * t);
    end
    fclose(fid);
  end

  % vornstack on B maps of the grid: per-map time against threads. Columns
  % are circular shifts of the map, so every column is a different map.
  % Each worker allocates its Workspace once, so B is a few maps per core.
  ncores = nproc();
  B = 8 * ncores;
  if quick, B = 2 * ncores; end
  T = zeros(prod(dims), B, 'single');
  for b = 1:B
    T(:, b) = reshape(circshift(x, [3*b, 2*b, b]), [], 1);
  end
  threads = unique([1 2 4 8 ncores]);
  if ~full, threads = unique([1 ncores]); end
  threads = threads(threads <= max(ncores, 1));
  fid = -1;
  if full, fid = fopen(fullfile(out_dir, 'vornstack_threads.dat'), 'w'); end
  % One thread: per-map time on a few columns (all B would take minutes).
  B1 = min(B, 16);
  t1 = timed(@() vornstack(T(:, 1:B1), 0.5, 2, 1, dims, 1), 1) / B1;
  tcores = NaN;
  for n = threads
    if n == 1
      t = t1;
    else
      t = timed(@() vornstack(T, 0.5, 2, 1, dims, n), 1) / B;
    end
    if n == ncores, tcores = t; end
    if full, fprintf(fid, '%d %.6f %.4f\n', n, 1e3 * t, t1 / t); end
  end
  if full, fclose(fid); end
  t_def = timed(@() vornstack(T, 0.5, 2, 1, dims), 1) / B;
  report('vornstack_cores', ncores);
  report('vornstack_maps', B);
  report('vornstack_ms_per_map_1_thread', 1e3 * t1);
  report('vornstack_ms_per_map_cores', 1e3 * tcores);
  report('vornstack_ms_per_map_default', 1e3 * t_def);
  report('vornstack_speedup_cores', t1 / tcores);
  report('vornstack_speedup', t1 / t_def);
  clear T;
  % The host's own work on an output of that size, which no worker count
  % shortens (host_floor creates it as vornstack does and returns it).
  report('vornstack_host_ms_per_map', 1e3 * timed(@() host_floor(prod(dims), B), 3) / B);

  % vornstack on a surface of the size of both fsaverage5 hemispheres: two
  % icospheres of 10,242 vertices, 20,484 vertices in all.
  [v, f] = icosphere(5);
  nv = size(v, 1);
  faces = [f; f + nv];
  Bs = 10000;
  if quick, Bs = 500; end
  rand('seed', 7);
  S = zeros(2 * nv, Bs, 'single');
  k = [v; v];
  for b = 1:Bs
    w = randn(3, 1);
    S(:, b) = single(sin(3 * k * w + rand() * 6) + 0.3 * randn(2 * nv, 1));
  end
  t_s = timed(@() vornstack(S, 2/3, 2, 1, faces), 3);
  report('surface_vertices', 2 * nv);
  report('surface_maps', Bs);
  report('surface_ms_per_map', 1e3 * t_s / Bs);
  clear S;
  report('surface_host_ms_per_map', 1e3 * timed(@() host_floor(2 * nv, Bs), 3) / Bs);
  if ~full, return; end

  % vornfit against the plain expression, on the size of a brain mask.
  M = 228453; N = 100; P = 5;
  if quick, M = 40000; end
  randn('state', 3);
  Y = single(randn(M, N)); Beta = single(randn(M, P)); X = randn(N, P);
  t_expr = timed(@() sum((Y - Beta * X').^2, 2), reps);
  t_fit1 = timed(@() vornfit(Y, Beta, X, 1), reps);
  t_fitd = timed(@() vornfit(Y, Beta, X), reps);
  report('vornfit_expression_ms', 1e3 * t_expr);
  report('vornfit_1_thread_ms', 1e3 * t_fit1);
  report('vornfit_default_ms', 1e3 * t_fitd);
end

% Median wall time of fn over n runs, after one warm-up run.
function t = timed(fn, n)
  fn();
  ts = zeros(n, 1);
  for i = 1:n
    tic; fn(); ts(i) = toc;
  end
  t = median(ts);
end

function report(key, value)
  printf('%s %.6g\n', key, value);
end

% Unit icosphere: an icosahedron whose faces are split in four `level`
% times, new vertices pushed onto the sphere.
function [v, f] = icosphere(level)
  p = (1 + sqrt(5)) / 2;
  v = [-1 p 0; 1 p 0; -1 -p 0; 1 -p 0; 0 -1 p; 0 1 p; 0 -1 -p; 0 1 -p; ...
       p 0 -1; p 0 1; -p 0 -1; -p 0 1];
  v = v ./ sqrt(sum(v.^2, 2));
  f = [1 12 6; 1 6 2; 1 2 8; 1 8 11; 1 11 12; 2 6 10; 6 12 5; 12 11 3; 11 8 7; ...
       8 2 9; 4 10 5; 4 5 3; 4 3 7; 4 7 9; 4 9 10; 5 10 6; 3 5 12; 7 3 11; ...
       9 7 8; 10 9 2];
  for l = 1:level
    nf = size(f, 1);
    e = sort([f(:, [1 2]); f(:, [2 3]); f(:, [3 1])], 2);
    [ue, ~, idx] = unique(e, 'rows');
    mid = (v(ue(:, 1), :) + v(ue(:, 2), :)) / 2;
    mid = mid ./ sqrt(sum(mid.^2, 2));
    base = size(v, 1);
    v = [v; mid];
    a = base + idx(1:nf); b = base + idx(nf+1:2*nf); c = base + idx(2*nf+1:3*nf);
    f = [f(:, 1) a c; f(:, 2) b a; f(:, 3) c b; a b c];
  end
end
