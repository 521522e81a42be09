%VORNPERM  A whole permutation study with TFCE in one call.
%
%   res = vornperm(Y, X, C, geom)
%   res = vornperm(Y, X, C, geom, opts)
%
%   Usage: res = vornperm(Y, X, C, geom [, opts])
%
%   Fits the linear model Y(v, :)' = X * beta + error at every element v,
%   forms the t statistic of every contrast (and the F statistic of every
%   F-test), enhances it with exact TFCE, and corrects it by permutation:
%   sign flips, permutations or both, within exchangeability blocks if
%   given, with Freedman-Lane for the nuisance. Bit-identical whatever the
%   thread count and however the rearrangements are split into chunks.
%
%   Y      V x N single or double: element v of subject (or map) j.
%   X      N x P double design. A rank-deficient X is handled through its
%          pseudo-inverse.
%   C      K x P double, one t-contrast per row. Every contrast must be
%          estimable (lie in the row space of X) and N must exceed rank(X).
%   geom   the geometry of the V elements, one of:
%          [nx ny nz]   grid sizes with nx*ny*nz = V (26-connected voxels
%                       unless opts.connectivity says otherwise, element
%                       x + nx*(y + ny*z), i.e. Y(:, j) = vol(:));
%          F x 3        a face list of 1-based vertex numbers of a mesh;
%          V x V sparse a symmetric adjacency matrix (double or logical) of
%                       any graph: every stored entry off the diagonal is an
%                       edge, the diagonal is ignored.
%
%   The statistic, per element and contrast c, in double precision and
%   narrowed once to single:
%     t = c*beta / sqrt(ResSS / (N - rank(X)) * c*pinv(X'*X)*c'),
%   with beta = pinv(X)*y; t is 0 where ResSS is below 1e-12 of the sum of
%   squares of the data left after the nuisance fit (a perfect fit).
%
%   F-tests: each row of opts.ftests selects contrasts, C0 = C(sel, :), tested
%   jointly, with s = rank(C0) (a rank-deficient selection counts by its
%   rank):
%     F = (C0*beta)' * pinv(C0*pinv(X'*X)*C0') * (C0*beta) / s
%         / (ResSS / (N - rank(X))),
%   one-sided (larger F is more extreme) whatever opts.tail; for a single
%   contrast F = t^2. Its TFCE enhances F as it is, with the same E and H.
%
%   Variance groups (opts.vg): with more than one group the errors may
%   have a variance of their own in each, and the statistics are
%   Aspin-Welch's v instead of t and the G statistic instead of F
%   (Winkler et al. 2014, NeuroImage 92:381-397); res.n_vg says which.
%   With one group they are exactly t and F. Rows of unequal variance are
%   not exchangeable, so with more than one group permutations must keep
%   each group's rows among themselves: use sign flips (scheme 'flip',
%   symmetric errors), or blocks whose rearrangements stay within the
%   groups (vg 'auto' gives such groups); other permutations are refused.
%   Two groups of unequal variance (the Behrens-Fisher problem): vg the
%   group, scheme 'flip'. The test is then approximate in small groups,
%   liberal when few rows carry the larger variance (bench/validity.py,
%   8,000 null sets: 5 rows of sd 3 against 11 of sd 1 gave a family-wise
%   error of 0.091 at 0.05; 5 of sd 1 against 11 of sd 3, 0.041 for TFCE
%   and 0.046 for v).
%
%   Nuisance and rearrangements (Freedman-Lane): each contrast c (or the
%   contrasts C0 of an F-test) splits the model into the effect tested
%   and the nuisance Z, the part of the model that c does not test: the
%   columns of X*null(c) for a full-rank X, in general the span of X
%   orthogonal to the tested effect (Winkler et al. 2014, Appendix A). So
%   [g1 g2 age] with c = [1 -1 0] has the mean and age as nuisance, and
%   gives the p-values of the same model written [1 g age] with
%   c = [0 1 0]. The residuals e of the
%   nuisance-only model are rearranged and its fit added back,
%   y* = P*S*e + Z*pinv(Z)*y, and y* is fitted with the full model.
%   Without nuisance (c spans the whole model) e = y.
%
%   opts (struct, every field optional; [] means the default):
%     n_perm     rearrangements, the unpermuted data included (they are
%                always number 1). Default 5000. When the scheme allows no
%                more distinct rearrangements than n_perm, all of them are
%                used, in a fixed enumeration, and res.exhaustive is true
%                (res.n_perm is then their number): sign flips 2^N;
%                permutations N! / prod(m_g!), where m_g counts the rows of
%                X that are identical (swapping them changes no t-map);
%                'both' the product; with blocks, those the blocks allow.
%     scheme     'flip' (symmetric errors), 'perm' (exchangeable errors) or
%                'both'. Default 'flip' when X is one constant column,
%                otherwise 'perm'.
%     blocks     exchangeability blocks (Winkler et al. 2015, NeuroImage
%                123:253-268): N x L whole numbers, one row per column of Y
%                (one row of N numbers stands for one column). One column:
%                block labels; rows are permuted and flipped within their
%                block only (as randomise's -e), or with whole_block the
%                blocks, all of one size, are permuted and flipped as
%                wholes. L columns: a tree, highest level first; the rows
%                with equal numbers in columns 1..l form a block of level l;
%                a positive number lets the sub-blocks under it (the blocks
%                of the next column, or its rows) move as wholes, a negative
%                one keeps them in place and rearranges inside each.
%                Blocks that allow only the unpermuted data are refused.
%     whole_block  true: with one column of blocks, move whole blocks
%                instead of rows within them. Default false.
%     vg         variance groups: N labels (whole numbers; only which rows
%                share a label matters), or 'auto', the groups the blocks
%                imply (rows that some rearrangement swaps share one).
%                Default one group.
%     ftests     J x K zeros and ones, one F-test per row, one column per
%                contrast (row j tests jointly the rows of C it marks with
%                1, as FSL's .fts files do). Default none.
%     E, H       TFCE exponents. Defaults 0.5 and 2 on a grid, 1 and 2 on
%                a mesh or graph.
%     connectivity  which voxels of a grid touch: 6 (a shared face), 18 (a
%                face or an edge) or 26 (a face, an edge or a corner; the
%                default, as vornmap and vornstack). FSL's randomise and
%                PALM use 6 for 3-D TFCE. A mesh or graph is connected by
%                its own edges and refuses anything but 26.
%     tail       0 (default): two-sided, both signs enhanced, on |TFCE|;
%                1: positive effects only; -1: negative effects only.
%     mask       V x 1 logical. Default: the elements whose N values are all
%                finite and not all zero. Outside the mask t and TFCE are 0,
%                p is 1, and masked elements connect nothing.
%     seed       whole number from 0 to 2^64 - 1, default 0; above 2^53 as a
%                uint64 (a double holds every whole number only up to
%                there). res.seed is a double, or a uint64 above 2^53.
%     perms      [first last]: compute only rearrangements first..last
%                (default [1 n_perm]); see VORNPERM_MERGE.
%     n_threads  1 to 256; default the number of cores. Each thread holds
%                about 80*V bytes plus 4*V*K for its counts.
%     progress   false silences the progress line (rearrangements done,
%                elapsed, left) that calls longer than a few seconds print.
%     accel      'none' (default): every p a count; 'tail': each null of
%                maxima's upper tail fitted by a generalised Pareto
%                distribution (Winkler et al. 2016, "Faster permutation
%                inference in brain imaging"), by maximum likelihood over
%                the maxima above a threshold u, the lowest of the 0.75,
%                0.76, ..., 0.99 quantiles (leaving at least 25 maxima above
%                it) at which an Anderson-Darling test (Choulakian and
%                Stephens 2001) accepts the fit at 0.05. An observed x above
%                u then gets p = (m/n) (1 + shape (x-u)/scale)^(-1/shape), m
%                of the n maxima above u, which goes below 1/n_perm beyond
%                the largest maximum; the counts stay exact, and a p from
%                the tail is marked (the _gpd fields below).
%     save_rearrangements  true keeps every rearrangement in
%                res.rearrangements (default false); refused when N x
%                n_perm exceeds 2^27 numbers.
%     correct_contrasts  true also corrects every p-value over all the
%                contrasts and F-tests of the call together (PALM's
%                -corrcon): the p_cfwe fields. Default false. With contrasts
%                only, a rearrangement's family maximum is the largest of
%                their maxima as they are (they share the statistic and its
%                degrees of freedom); with F-tests among them, t and F
%                being on different scales, each test's maximum is first
%                ranked in its own null and the family takes the smallest
%                rank (min-p, Westfall and Young 1993).
%     cluster_threshold  cluster inference at this cluster-forming
%                threshold: a positive value of the statistic oriented by
%                the tail (|t| two-sided, each sign's clusters apart; t;
%                -t; F for the F-tests), or 'p=0.001'-style, the value of
%                that parametric p (t with N - rank(X) degrees of freedom,
%                the p shared between the signs when two-sided; F with the
%                F-test's rank and those degrees); refused with variance
%                groups. The same for every test. Clusters: the connected
%                components of the elements strictly beyond it, on the
%                geometry TFCE uses.
%
%   res (struct):
%     t, tfce       V x K single: the observed maps.
%     p_fwe         V x K double: TFCE, family-wise corrected by the null
%                   distribution of each rearrangement's maximum over the map.
%     p_unc         V x K: TFCE, uncorrected.
%     p_fwe_t       V x K: t, corrected by the maxima of t.
%     null_tfce     one row per rearrangement of the chunk, one column per
%     null_t        contrast: the maxima (of |x|, x or -x with the tail);
%                   row 1 of a whole study is the observed.
%     counts        V x K: rearrangements at least as extreme as the
%                   observed at each element.
%     f, f_tfce     V x J single: each F-test's F (G with variance groups)
%                   and its TFCE; V x 0 without F-tests.
%     f_p_fwe       V x J double: the F-tests' TFCE, family-wise corrected.
%     f_p_unc       V x J: their TFCE, uncorrected.
%     f_p_fwe_f     V x J: F, corrected by the maxima of F.
%     null_f_tfce   rows x J: each rearrangement's maxima of the F-tests'
%     null_f        TFCE and F; rows x 0 without F-tests.
%     f_counts      V x J: rearrangements at least as large as the observed.
%     p_unc_t       V x K: t, uncorrected (its own permutation count).
%     counts_t      V x K: rearrangements whose t is at least as extreme.
%     p_fdr         V x K: p_unc adjusted by Benjamini-Hochberg over the
%                   mask (1 outside); an element is significant at false
%                   discovery rate q where p_fdr <= q.
%     p_fdr_t       V x K: p_unc_t adjusted so.
%     f_p_unc_f, f_counts_f, f_p_fdr, f_p_fdr_f   V x J: the same for the
%                   F-tests (F's own p and counts, the FDR of their TFCE
%                   and of F).
%     p_cfwe, p_cfwe_t       V x K: with correct_contrasts, TFCE and t
%                   corrected over every test of the call; V x 0 without.
%     f_p_cfwe, f_p_cfwe_f   V x J: the same for the F-tests.
%     cluster_threshold  1 x K: each contrast's threshold (oriented); the
%                   cluster fields have no columns without the option.
%     cluster_labels  V x K: each element's observed cluster, 1 the
%                   largest (by extent), 0 outside every cluster.
%     null_clustere, null_clusterm   rows x K: each rearrangement's
%                   largest cluster extent (elements) and mass (the sum of
%                   the oriented statistic over a cluster).
%     p_clustere, p_clusterm   V x K: the FWE p of each element's
%                   cluster's extent and mass (1 outside).
%     p_cfwe_clustere, p_cfwe_clusterm   V x K: the same across every test
%                   (with correct_contrasts).
%     f_cluster_threshold, f_cluster_labels, null_f_clustere, null_f_clusterm,
%     f_p_clustere, f_p_clusterm, f_p_cfwe_clustere, f_p_cfwe_clusterm: the
%                   F-tests' (J columns).
%     clusters      the observed clusters, a struct of columns, one row per
%                   cluster: test (1..K contrasts, then K+1..K+J F-tests),
%                   cluster, size, mass, peak (element, 1-based),
%                   peak_value, p_clustere, p_clusterm, p_cfwe_clustere,
%                   p_cfwe_clusterm (NaN without correct_contrasts).
%     n_vg          the number of variance groups; above 1, t holds v and f
%                   holds G.
%     connectivity  a grid's connectivity, 6, 18 or 26; 0 on a mesh or
%                   graph.
%     p_fwe_gpd     V x K logical: where p_fwe came from the tail's fit
%     p_fwe_t_gpd   (accel 'tail'), and p_fwe_t; f_p_fwe_gpd, f_p_fwe_f_gpd
%                   the same, V x J, for the F-tests; all false otherwise.
%     p_fwe_gpdfit  6 x K double: the tail's fit of each contrast's null,
%     p_fwe_t_gpdfit  rows: threshold u, shape, scale, the maxima above u,
%                   the Anderson-Darling A^2 of the fit and its p; all 0
%                   (maxima above u 0) where no fit was made or accepted.
%                   f_p_fwe_gpdfit, f_p_fwe_f_gpdfit: 6 x J, the F-tests'.
%     accel, save_rearrangements: as asked.
%     rearrangements  N x rows double with save_rearrangements (else []):
%                   column k is the chunk's k-th rearrangement, entry i the
%                   source row that row i of the rearranged data takes,
%                   negative where that row's sign is flipped.
%     n_perm, perms, exhaustive, scheme, seed, E, H, tail,
%     correct_contrasts, cluster_inference, mask: the
%     settings used; digest: a hash of data, design, contrasts, geometry,
%     mask, blocks, groups, F-tests, settings and seed, which
%     VORNPERM_MERGE compares.
%
%   p-values: the number of rearrangements at least as extreme as the
%   observed, the observed included, divided by their number; so no p is
%   below 1/n_perm. "At least as extreme" compares |x| (tail 0), x (1) or
%   -x (-1). A chunk's p-values count its own rearrangements only; merge
%   the chunks for the study's.
%
%   The generator: rearrangement k is a function of (seed, k) alone. With
%   GOLDEN = 0x9E3779B97F4A7C15 and mix64 the SplitMix64 finaliser
%     z ^= z >> 30; z *= 0xBF58476D1CE4E5B9; z ^= z >> 27;
%     z *= 0x94D049BB133111EB; z ^= z >> 31        (all modulo 2^64),
%   draw d = 0, 1, ... of rearrangement k is
%     mix64(mix64(seed + GOLDEN*k) + GOLDEN*(d + 1)).
%   A bounded integer in [0, n) takes draws until one is at least
%   2^64 mod n and returns it mod n (no bias). Permutations: Fisher-Yates,
%   for i = N-1 down to 1 swap rows i and a bounded draw in [0, i]
%   (0-based). Sign flips: row i is flipped when bit (i mod 64) of the next
%   draw is set, one draw per 64 rows; 'both' permutes, then flips. With
%   blocks the draws shuffle and flip the blocks' tree instead, still a
%   function of (seed, k) alone.
%
%   Paired and repeated-measures designs: the maps of one subject are not
%   exchangeable with another subject's, so give the subjects as blocks.
%   Paired, n subjects x 2 conditions (columns 1..n of Y condition A of
%   subjects 1..n, then condition B in the same order): the design is the
%   condition column and one column per subject, X = [[ones(n, 1);
%   -ones(n, 1)] [eye(n); eye(n)]], the contrast [1 zeros(1, n)] tests the
%   condition, opts.blocks = [1:n 1:n]' and opts.scheme = 'perm' swap the
%   two conditions within each subject only (2^n rearrangements; see the
%   second example). Sign flips of single rows without blocks would flip
%   the subject effects too, and are not valid there. Repeated measures,
%   3 conditions: a column per condition and per subject,
%   X = [kron(eye(3), ones(n, 1)) kron(ones(3, 1), eye(n))] (rank-deficient,
%   which is allowed), the contrasts between conditions,
%   C = [1 -1 0 zeros(1, n); 0 1 -1 zeros(1, n)], opts.blocks the subject of
%   each row, [1:n 1:n 1:n]', opts.scheme = 'perm', and one F-test over both
%   contrasts, opts.ftests = [1 1]: res.f_p_fwe then tests any difference
%   between the conditions. examples/paired.m is a paired study.
%
%   Example (a one-sample study of 20 maps on a 20 x 20 x 10 grid):
%     Y = randn(4000, 20, 'single');
%     Y(1:400, :) = Y(1:400, :) + 0.8;          % an effect
%     res = vornperm(Y, ones(20, 1), 1, [20 20 10], struct('n_perm', 1000));
%     nnz(res.p_fwe < 0.05)                     % significant voxels
%     min(res.p_fwe)                            % at best 1/1000
%
%   Example (paired: 8 subjects x 2 conditions on a 10 x 10 x 4 grid):
%     Y = randn(400, 16, 'single');
%     Y(1:40, 1:8) = Y(1:40, 1:8) + 1;          % condition A above B here
%     X = [[ones(8, 1); -ones(8, 1)] [eye(8); eye(8)]];
%     o = struct('blocks', [1:8 1:8]', 'scheme', 'perm');
%     res = vornperm(Y, X, [1 zeros(1, 8)], [10 10 4], o);
%     swaps = [res.n_perm res.exhaustive]     % all 2^8 swaps are used
%     % gives 256 1
%
%   See also VORNPERM_MERGE, VORNSTACK, VORNMAP, VORNFIT.

% This file holds the help text. When the compiled module sits in the same
% folder, the host calls the module and this body never runs.
function res = vornperm(varargin) %#ok<STOUT,INUSD>
here = fileparts(mfilename('fullpath'));
error('vorn:notCompiled', ['vornperm: the compiled module was not found beside vornperm.m ' ...
      '(%s). Build it with "make" (then addpath build/octave or build/matlab) or with ' ...
      'scripts/build_vorn.m, and put its folder on the path.'], here);
end
