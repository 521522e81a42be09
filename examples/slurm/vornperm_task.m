function vornperm_task(study_file, chunk_dir, i, K, n_threads)
%VORNPERM_TASK  Chunk i of K of the study in STUDY_FILE, into CHUNK_DIR.
%   vornperm_task(study_file, chunk_dir, i, K [, n_threads])
%
%   STUDY_FILE is a .mat file holding Y, X, C, geom and opts, the arguments
%   of vornperm. Chunk i takes the i-th of K equal ranges of rearrangements
%   (opts.perms) and is saved as CHUNK_DIR/chunk-000i-of-000K.mat, under a
%   temporary name first and then renamed, so that a task killed while saving
%   leaves no chunk file behind. One array task of vornperm_array.sbatch runs
%   this with i = SLURM_ARRAY_TASK_ID and n_threads = SLURM_CPUS_PER_TASK.
  if nargin < 4
    error('vornperm_task: usage: vornperm_task(study_file, chunk_dir, i, K [, n_threads])');
  end
  s = load(study_file, 'Y', 'X', 'C', 'geom', 'opts');
  opts = s.opts;
  if ~isfield(opts, 'n_perm')
    opts.n_perm = 5000;   % vornperm's default
  end
  if i < 1 || i > K || K > opts.n_perm || i ~= round(i) || K ~= round(K)
    error('vornperm_task: chunk %g of %g does not exist for %d rearrangements.', i, K, opts.n_perm);
  end
  first = floor((i - 1) * opts.n_perm / K) + 1;
  last = floor(i * opts.n_perm / K);
  opts.perms = [first last];
  opts.progress = false;   % a batch log is no terminal
  if nargin >= 5 && ~isempty(n_threads)
    opts.n_threads = n_threads;
  end
  t0 = tic;
  res = vornperm(s.Y, s.X, s.C, s.geom, opts);   %#ok<NASGU> saved below
  if ~exist(chunk_dir, 'dir')
    [ok, msg] = mkdir(chunk_dir);   % several tasks may create it at once
    if ~ok && ~exist(chunk_dir, 'dir')
      error('vornperm_task: cannot create %s: %s', chunk_dir, msg);
    end
  end
  name = fullfile(chunk_dir, sprintf('chunk-%04d-of-%04d.mat', i, K));
  tmp = sprintf('%s.part%s.mat', name, getenv('SLURM_JOB_ID'));
  save(tmp, 'res', '-v7');
  [ok, msg] = movefile(tmp, name, 'f');
  if ~ok
    error('vornperm_task: cannot rename %s to %s: %s', tmp, name, msg);
  end
  fprintf('chunk %d of %d: rearrangements %d-%d in %.1f s, saved to %s\n', ...
          i, K, first, last, toc(t0), name);
end
