% vorn surface demo: TFCE of smooth maps on a mesh given by its face list.
%
%   The mesh is an icosphere built here: an icosahedron whose triangles are
%   split into four, five times over (10242 vertices, 20480 faces), with
%   every new vertex pushed out to the unit sphere. The script
%     1. puts a smooth signal on it (a positive and a negative bump plus
%        smooth noise) and enhances it with vornmap and the face list
%        (E = 2/3, H = 2, the usual surface exponents);
%     2. makes 32 noisy copies of the signal and enhances them all at once
%        with vornstack (faces as int32), checking that every column is
%        bit for bit what vornmap gives for it alone;
%     3. prints a short summary and stops with an error if the peaks are
%        not where the bumps are.
%
% Run from the repository root, with the built modules on the path:
%   octave-cli --no-history --eval "addpath(fullfile(pwd, 'build', 'octave')); run examples/surface_demo.m"
%
% Setting: VORN_DEMO_SHORT=1 (or vorn_demo_short = 1 set before running)
% uses three subdivisions (642 vertices) instead of five.

if exist('vorn_demo_short', 'var')
  is_short = logical(vorn_demo_short);
else
  is_short = any(strcmp(getenv('VORN_DEMO_SHORT'), {'1', 'true', 'yes'}));
end
if is_short, levels = 3; else, levels = 5; end
E = 2/3; H = 2;
rng(7);

% ------------------------------------------------------------- icosphere
g = (1 + sqrt(5)) / 2;
V = [-1  g  0;  1  g  0; -1 -g  0;  1 -g  0;
      0 -1  g;  0  1  g;  0 -1 -g;  0  1 -g;
      g  0 -1;  g  0  1; -g  0 -1; -g  0  1];
F = [1 12 6; 1 6 2; 1 2 8; 1 8 11; 1 11 12;
     2 6 10; 6 12 5; 12 11 3; 11 8 7; 8 2 9;
     4 10 5; 4 5 3; 4 3 7; 4 7 9; 4 9 10;
     5 10 6; 3 5 12; 7 3 11; 9 7 8; 10 9 2];
V = V ./ repmat(sqrt(sum(V.^2, 2)), 1, 3);
for level = 1:levels
  nf = size(F, 1);
  edges = sort([F(:, [1 2]); F(:, [2 3]); F(:, [3 1])], 2);
  [u, ~, j] = unique(edges, 'rows');          % one new vertex per edge
  mid = (V(u(:, 1), :) + V(u(:, 2), :)) / 2;
  mid = mid ./ repmat(sqrt(sum(mid.^2, 2)), 1, 3);
  m = size(V, 1) + reshape(j, nf, 3);         % midpoints of edges 12, 23, 31
  V = [V; mid];
  F = [F(:, 1) m(:, 1) m(:, 3);
       F(:, 2) m(:, 2) m(:, 1);
       F(:, 3) m(:, 3) m(:, 2);
       m(:, 1) m(:, 2) m(:, 3)];
end
n_vert = size(V, 1);
edges = unique(sort([F(:, [1 2]); F(:, [2 3]); F(:, [3 1])], 2), 'rows');
n_edge = size(edges, 1);
edge_len = mean(sqrt(sum((V(edges(:, 1), :) - V(edges(:, 2), :)).^2, 2)));
fprintf('vorn surface demo: icosphere of %d subdivisions: %d vertices, %d faces, %d edges (V - E + F = %d)\n', ...
        levels, n_vert, size(F, 1), n_edge, n_vert - n_edge + size(F, 1));
fprintf('  mean edge length %.4f (unit sphere)\n', edge_len);

% ------------------------------------------------------------- a smooth signal
% Bumps exp(kappa * (cos(angle) - 1)) at two directions; smooth noise from
% white noise averaged over vertex neighbourhoods.
u_pos = [0.3 0.5 0.81]; u_pos = u_pos / norm(u_pos);
u_neg = [-0.6 -0.2 -0.77]; u_neg = u_neg / norm(u_neg);
bump = @(u, kappa) exp(kappa * (V * u' - 1));
A = sparse([edges(:, 1); edges(:, 2)], [edges(:, 2); edges(:, 1)], 1, n_vert, n_vert);
deg = full(sum(A, 2));
n_smooth = round(5 * 4^(levels - 3));        % the same smoothness in angle
Z = randn(n_vert, 33);
for k = 1:n_smooth
  Z = (Z + A * Z) ./ repmat(1 + deg, 1, size(Z, 2));
end
Z = Z ./ repmat(std(Z, 0, 1), n_vert, 1);     % unit-variance smooth noise
signal = 3 * bump(u_pos, 20) - 2.5 * bump(u_neg, 30) + 0.4 * Z(:, 1);

% ------------------------------------------------------------- vornmap
tfce = vornmap(single(signal), E, H, 1, F);
[pmax, ipos] = max(tfce);
[pmin, ineg] = min(tfce);
ang = @(i, u) acosd(min(1, V(i, :) * u'));
fprintf('  vornmap: TFCE from %.1f to %.1f; %d vertices > 0, %d < 0\n', pmin, pmax, ...
        sum(tfce > 0), sum(tfce < 0));
fprintf('    positive peak at vertex %d, %.1f deg from the positive bump\n', ipos, ang(ipos, u_pos));
fprintf('    negative peak at vertex %d, %.1f deg from the negative bump\n', ineg, ang(ineg, u_neg));
if any(sign(tfce) ~= sign(single(signal)))
  error('vorn:demo', 'TFCE signs differ from the signal signs.');
end

% ------------------------------------------------------------- vornstack
B = 32;
T = single(repmat(3 * bump(u_pos, 20) - 2.5 * bump(u_neg, 30), 1, B) + 0.4 * Z(:, 2:B + 1));
t0 = tic;
S = vornstack(T, E, H, 1, int32(F));
t_stack = toc(t0);
same = true;
for c = 1:B
  same = same && isequal(S(:, c), vornmap(T(:, c), E, H, 1, F));
end
[~, peaks] = max(S, [], 1);
angles = acosd(min(1, V(peaks, :) * u_pos'));
fprintf('  vornstack: %d maps of %d vertices in %.3f s; every column equals vornmap: %s\n', ...
        B, n_vert, t_stack, mat2str(same));
fprintf('    positive peaks %.1f deg (median) from the positive bump, %.1f deg at most\n', ...
        median(angles), max(angles));

if ~same || ang(ipos, u_pos) > 10 || ang(ineg, u_neg) > 10 || median(angles) > 10
  error('vorn:demo', 'vorn surface demo: the result is not what the signal put in.');
end
fprintf('vorn surface demo: passed\n');
