% vorn example: two groups with a nuisance covariate on a surface mesh.
%
%   Twelve "patients" and twelve "controls" on an icosphere of 10,242
%   vertices (642 in the short form). Patients have a thinner patch near one
%   pole; everybody's values also fall with age, and the patients are
%   older, so age would mimic a group effect everywhere if it were left out.
%   The design has a column per group and the age column; the contrast
%   controls - patients tests the groups' difference, and what it leaves
%   untested, the mean of both groups and age, is the nuisance. vornperm
%   rearranges as Freedman and Lane do: it permutes the residuals of that
%   nuisance model and adds its fit back. A second contrast asks for the
%   (negative) age effect, with the groups as nuisance.
%
%   The script prints what each contrast finds, writes a figure, and checks
%   that the group effect is found at the patch and nowhere far from it.
%
% Run from the repository root, with the built modules on the path:
%   octave-cli --no-history --eval "addpath(fullfile(pwd, 'build', 'octave')); run examples/two_groups_surface.m"
%
% Settings: VORN_DEMO_SHORT=1 (or vorn_demo_short = 1 set before running)
% uses three subdivisions and 500 rearrangements; VORN_DEMO_OUT=dir is
% where the figure goes (default: current folder).

if exist('vorn_demo_short', 'var'), is_short = logical(vorn_demo_short);
else, is_short = any(strcmp(getenv('VORN_DEMO_SHORT'), {'1', 'true', 'yes'})); end
if is_short, levels = 3; n_perm = 500; else, levels = 5; n_perm = 2000; end
out_dir = getenv('VORN_DEMO_OUT');
if isempty(out_dir), out_dir = pwd; end
rng(11);

% ---------------------------------------------------------------- icosphere
g = (1 + sqrt(5)) / 2;
P = [-1 g 0; 1 g 0; -1 -g 0; 1 -g 0; 0 -1 g; 0 1 g; 0 -1 -g; 0 1 -g; g 0 -1; g 0 1; -g 0 -1; -g 0 1];
F = [1 12 6; 1 6 2; 1 2 8; 1 8 11; 1 11 12; 2 6 10; 6 12 5; 12 11 3; 11 8 7; 8 2 9;
     4 10 5; 4 5 3; 4 3 7; 4 7 9; 4 9 10; 5 10 6; 3 5 12; 7 3 11; 9 7 8; 10 9 2];
P = P ./ sqrt(sum(P .^ 2, 2));
for level = 1:levels
  nf = size(F, 1);
  [u, ~, j] = unique(sort([F(:, [1 2]); F(:, [2 3]); F(:, [3 1])], 2), 'rows');
  mid = (P(u(:, 1), :) + P(u(:, 2), :)) / 2;
  m = size(P, 1) + reshape(j, nf, 3);
  P = [P; mid ./ sqrt(sum(mid .^ 2, 2))];
  F = [F(:, 1) m(:, 1) m(:, 3); F(:, 2) m(:, 2) m(:, 1); F(:, 3) m(:, 3) m(:, 2); m];
end
V = size(P, 1);

% ---------------------------------------------------------------- data
n = 12;
group = [ones(n, 1); zeros(n, 1)];                 % patients first
age = [58 + 6 * randn(n, 1); 50 + 6 * randn(n, 1)];
age_c = age - mean(age);
pole = [0.2 0.3 0.93] / norm([0.2 0.3 0.93]);
spot = exp(25 * (P * pole' - 1));                 % the thinner patch
E = sparse(F(:, [1 2 3 1 2 3]), F(:, [2 3 1 3 1 2]), 1, V, V) > 0;
deg = full(sum(E, 2));
noise = randn(V, 2 * n);
for k = 1:round(4 * 4 ^ (levels - 3))              % smooth noise on the mesh
  noise = (noise + E * noise) ./ (1 + deg);
end
noise = noise ./ std(noise, 0, 1);
Y = 2.5 - 0.03 * age_c.' - 0.8 * spot * group.' + 0.2 * noise;   % V x 2n

% ---------------------------------------------------------------- the study
X = [group, 1 - group, age_c];                     % patients, controls, age
C = [-1 1 0;                                       % controls - patients (thinner)
      0 0 -1];                                     % thinning with age
t0 = tic;
res = vornperm(single(Y), X, C, F, struct('n_perm', n_perm, 'seed', 1));
fprintf('vorn two groups: %d vertices, %d subjects, %d rearrangements (%s), %.1f s\n', ...
        V, 2 * n, res.n_perm, res.scheme, toc(t0));
names = {'controls - patients, age as nuisance', 'thinning with age, groups as nuisance'};
ang = acosd(min(1, P * pole'));
for c = 1:2
  sig = res.p_fwe(:, c) < 0.05;
  fprintf('  contrast %d (%s): %d vertices at p(FWE) < 0.05, min p %.4f', c, names{c}, ...
          nnz(sig), min(res.p_fwe(:, c)));
  if c == 1 && any(sig), fprintf(', at most %.0f deg from the patch', max(ang(sig))); end
  fprintf('\n');
end
naive = vornperm(single(Y), [group, 1 - group], [-1 1], F, struct('n_perm', n_perm, 'seed', 1, ...
                 'progress', false));
fprintf('  the same contrast without the age column: %d vertices at p(FWE) < 0.05, where age\n', ...
        nnz(naive.p_fwe < 0.05));
fprintf('  passes for a group effect (with it: %d)\n', nnz(res.p_fwe(:, 1) < 0.05));

% ---------------------------------------------------------------- figure
% Each contrast's t at the vertices where it is significant, on a scale
% from the smallest to the largest of those t (the age contrast is
% significant almost everywhere, at the smallest p there is, so its p-values
% would draw one colour), the other vertices in neutral grey. The sphere is
% seen from above the patch, drawn flat: its front faces projected on the
% screen, shaded by how squarely they face the viewer, so that it fills its
% panel in any graphics toolkit. The colours are made here, so the colour
% bar spans the axes' own limits, 0 to 1, labelled in t.
warn = warning('off', 'all');
try
  if ~exist(out_dir, 'dir'), mkdir(out_dir); end
  w = [0.45 -0.25 0.86]; w = w / norm(w);            % towards the viewer
  u = cross([0 0 1], w); u = u / norm(u); v = cross(w, u);
  centre = (P(F(:, 1), :) + P(F(:, 2), :) + P(F(:, 3), :)) / 3;
  front = centre * w' > 0;
  shade = 0.4 + 0.6 * max(centre(front, :) * w', 0) ./ sqrt(sum(centre(front, :) .^ 2, 2));
  red_yellow = [ones(64, 1) linspace(0, 1, 64)' zeros(64, 1)];
  f = figure('visible', 'off', 'position', [0 0 1000 500], 'color', 'w');
  for c = 1:2
    sig = res.p_fwe(:, c) < 0.05;
    t = double(res.t(:, c));
    lim = [min(t(sig)) max(t(sig))];
    if isempty(lim) || lim(2) <= lim(1), lim = [0 1] + max([lim 0]); end
    row = 1 + round(63 * min(max((t - lim(1)) / (lim(2) - lim(1)), 0), 1));
    rgb = repmat([0.75 0.75 0.75], V, 1);
    rgb(sig, :) = red_yellow(row(sig), :);
    axes('position', [0.02 + 0.5 * (c - 1) 0.03 0.36 0.82]);
    % One colour a face (a colour a vertex is not drawn by every toolkit).
    face_rgb = (rgb(F(front, 1), :) + rgb(F(front, 2), :) + rgb(F(front, 3), :)) / 3;
    patch('faces', F(front, :), 'vertices', [P * u', P * v'], 'facevertexcdata', ...
          face_rgb .* shade, 'facecolor', 'flat', 'edgecolor', 'none');
    axis equal off;
    % Limits of 0 to 1 said, not left to the toolkit (which may take the
    % colour bar's own from elsewhere); they rescale no colour.
    colormap(gca, red_yellow); caxis([0 1]);
    text(0, -1.04, sprintf('%d of %d vertices at p(FWE) < 0.05', nnz(sig), V), ...
         'horizontalalignment', 'center', 'verticalalignment', 'top');
    title(names{c});
    cb = colorbar;
    set(cb, 'position', [0.41 + 0.5 * (c - 1) 0.15 0.02 0.65]);
    ylabel(cb, 't (grey: not significant)');
    at = linspace(0, 1, 5);
    labels = arrayfun(@(a) sprintf('%.3g', lim(1) + a * (lim(2) - lim(1))), at, ...
                      'uniformoutput', false);
    if exist('OCTAVE_VERSION', 'builtin'), set(cb, 'ytick', at, 'yticklabel', labels);
    else, set(cb, 'Ticks', at, 'TickLabels', labels); end   % MATLAB's colour bar object
  end
  fig = fullfile(out_dir, 'vorn_two_groups.png');
  if exist('OCTAVE_VERSION', 'builtin'), print(f, fig, '-dpngcairo'); else, print(f, fig, '-dpng'); end
  close(f);
  fprintf('  figure: %s\n', fig);
catch err
  fprintf('  figure skipped: %s\n', err.message);
end
warning(warn);

% ---------------------------------------------------------------- self-check
sig = res.p_fwe(:, 1) < 0.05;
if ~any(sig) || max(ang(sig)) > 40 || ~any(res.p_fwe(:, 2) < 0.05)
  error('vorn:demo', 'vorn two groups: the result is not what the simulation put in.');
end
fprintf('vorn two groups: passed\n');
